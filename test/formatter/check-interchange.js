#!/usr/bin/env node
// Runs the real validators of the formats tessary writes for other tools on
// one report, offline, from the modules scripts/install-validators put in
// MODULES (the directory holding node_modules):
//   sarif FILE      the SARIF multitool's validate command (errors fail; its
//                   advice at warning and note level is printed only), and
//                   the official SARIF 2.1.0 schema it ships, with ajv
//   cyclonedx FILE  @cyclonedx/cyclonedx-library's strict JSON validator, 1.5
//   purls FILE      every "purl" member parsed back with packageurl-js: the
//                   same text in canonical form, and the same coordinates as
//                   the record beside it (JSON report, SARIF or CycloneDX)
// Prints what is wrong and exits 1; exits 0 when the report is valid.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const [modules, kind, file] = process.argv.slice(2);
if (!modules || !kind || !file) {
  console.error('usage: check-interchange.js MODULES sarif|cyclonedx|purls FILE');
  process.exit(2);
}
const need = (name) => require(path.join(modules, 'node_modules', name));
const text = fs.readFileSync(file, 'utf8');
const problems = [];

function checkSARIF() {
  const tool = path.join(modules, 'node_modules', '@microsoft', 'sarif-multitool-linux');
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tessary-sarif-check-'));
  try {
    const out = path.join(scratch, 'validation.sarif');
    const run = spawnSync(path.join(tool, 'Sarif.Multitool'),
                          ['validate', file, '--output', out, '--log', 'ForceOverwrite', '--level', 'Error;Warning;Note',
                           '--max-file-size-in-kb', '1048576'],
                          // Its console repeats what the log holds; a large report's would
                          // overflow the pipe's buffer and end it.
                          { encoding: 'utf8', stdio: ['ignore', 'ignore', 'pipe'], maxBuffer: 64 << 20,
                            env: { ...process.env, DOTNET_CLI_TELEMETRY_OPTOUT: '1' } });
    if (run.status !== 0 || !fs.existsSync(out)) {
      problems.push(`multitool failed (status ${run.status}, ${run.signal || 'no signal'}): ${run.stderr}`);
      return;
    }
    const log = JSON.parse(fs.readFileSync(out, 'utf8'));
    for (const r of log.runs[0].results || []) {
      const args = (r.message.arguments || []).join(', ');
      const level = r.level || 'warning';  // SARIF's default level
      const line = `${r.ruleId} ${level}: ${args}`;
      if (level === 'error') problems.push('multitool ' + line);
      else console.log('advice ' + line);
    }
    if ((log.runs[0].invocations || []).some((i) => i.executionSuccessful === false))
      problems.push('multitool: execution not successful');
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
  const Ajv2020 = need('ajv/dist/2020');
  const addFormats = need('ajv-formats');
  const ajv = new Ajv2020({ strict: false, allErrors: true });
  addFormats(ajv);
  const validate = ajv.compile(JSON.parse(fs.readFileSync(path.join(tool, 'sarif-2.1.0.json'), 'utf8')));
  if (!validate(JSON.parse(text)))
    for (const e of validate.errors) problems.push(`schema: ${e.instancePath} ${e.message}`);
}

async function checkCycloneDX() {
  const { Validation, Spec } = need('@cyclonedx/cyclonedx-library');
  const errors = await new Validation.JsonStrictValidator(Spec.Version.v1dot5).validate(text);
  if (errors) problems.push('cyclonedx: ' + JSON.stringify(errors).slice(0, 2000));
}

// The coordinates a record states beside its purl, in the purl's terms.
function statedCoordinates(record) {
  let coordinates = record.coordinates || (record.properties && record.properties.coordinates);
  if (typeof coordinates === 'string') {
    if (coordinates.includes('==')) {
      const [name, version] = coordinates.split('==');
      return { type: 'pypi', name: name.toLowerCase().replace(/_/g, '-'), version };
    }
    const [namespace, name, version] = coordinates.split(':');
    return { type: 'maven', namespace, name, version };
  }
  if (record['bom-ref'] !== undefined && record.name !== undefined) {  // a CycloneDX component
    return { namespace: record.group, name: record.name, version: record.version };
  }
  return null;
}

function checkPurls() {
  const { PackageURL } = need('packageurl-js');
  let seen = 0;
  const visit = (node, where) => {
    if (Array.isArray(node)) return node.forEach((v, i) => visit(v, `${where}[${i}]`));
    if (!node || typeof node !== 'object') return;
    const purl = node.purl !== undefined ? node.purl : node.properties && node.properties.purl;
    if (purl !== undefined) {
      seen++;
      let parsed;
      try {
        parsed = PackageURL.fromString(purl);
      } catch (e) {
        problems.push(`${where}: ${purl} does not parse: ${e.message}`);
      }
      if (parsed) {
        if (parsed.toString() !== purl) problems.push(`${where}: ${purl} is not canonical (${parsed.toString()})`);
        const stated = statedCoordinates(node);
        if (stated) {
          for (const key of Object.keys(stated)) {
            let want = stated[key];
            let got = parsed[key];
            if (key === 'name' && parsed.type === 'pypi') want = String(want).toLowerCase().replace(/_/g, '-');
            if (key === 'version' && parsed.type === 'oci') continue;  // a component names the image's digest
            if ((want || undefined) !== (got || undefined))
              problems.push(`${where}: ${purl} gives ${key} ${got}, the record says ${want}`);
          }
        } else if (parsed.type !== 'oci') {
          problems.push(`${where}: ${purl} has no coordinates beside it`);
        }
      }
    }
    for (const [k, v] of Object.entries(node)) visit(v, `${where}.${k}`);
  };
  visit(JSON.parse(text), '$');
  console.log(`${seen} package URLs checked`);
}

(async () => {
  try {
    if (kind === 'sarif') checkSARIF();
    else if (kind === 'cyclonedx') await checkCycloneDX();
    else if (kind === 'purls') checkPurls();
    else problems.push('unknown kind ' + kind);
  } catch (e) {
    problems.push(String(e && e.stack || e));
  }
  for (const p of problems) console.log('INVALID ' + p);
  process.exit(problems.length ? 1 : 0);
})();
