#include "cli/build_info.h"
#include "cli/root.h"
#include "platform/document.h"
#include "platform/strings.h"
#include "platform/writer.h"
#include "platform/gcc_string_warnings.h"

namespace tessary::cli {
namespace {

// The target the program was built for, in the vocabulary of Go toolchains.
constexpr const char* kOS =
#if defined(__linux__)
    "linux";
#elif defined(__APPLE__)
    "darwin";
#elif defined(__FreeBSD__)
    "freebsd";
#else
    "unknown";
#endif

constexpr const char* kArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#elif defined(__arm__)
    "arm";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
    "ppc64le";
#elif defined(__s390x__)
    "s390x";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#else
    "unknown";
#endif

std::string compilerVersion() {
#if defined(__clang__)
  return std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
  return std::string("g++ ") + __VERSION__;
#else
  return "unknown compiler";
#endif
}

// The build's facts as scripts and bug reports want them; the keys are a
// published interface, so they only ever gain members.
std::string versionJSON() {
  return doc::ToJSON(doc::Value::Object()
                         .add("version", doc::Value::String(TESSARY_VERSION))
                         .add("revision", doc::Value::String(TESSARY_REVISION))
                         .add("compiler", doc::Value::String(compilerVersion()))
                         .add("platform", doc::Value::String(std::string(kOS) + "/" + kArch)));
}

}  // namespace

std::unique_ptr<Command> newVersionCmd() {
  auto cmd = std::make_unique<Command>();
  cmd->use = "version";
  cmd->shortDesc = "Print the version of Tessary";
  cmd->longDesc = "Print the version of Tessary and the git revision of the build";
  cmd->flags().addString("output", "o", "text", "Output format (text, json)");
  // It reads no input and asks nothing of anyone: no root flag applies.
  cmd->inheritOnly({});
  cmd->run = [](Command& self, const Command::Args&) -> Status {
    // Only these two: a script that asks for YAML must not parse text.
    TRY_ASSIGN(const std::string given, self.getString("output"));
    const std::string format = strings::ToLower(given);
    if (format != "text" && format != "json")
      return Fail("unknown format \"" + given + "\" for version -o: choose text or json");
    if (format == "json") {
      TRY_STATUS(Stdout().write(versionJSON()));
      return {};
    }
    TESSARY_GCC12_STRING_FALSE_POSITIVE_BEGIN
    std::string out = std::string("Tessary version ") + TESSARY_VERSION + " (" + TESSARY_REVISION + ")\n";
    TESSARY_GCC12_STRING_FALSE_POSITIVE_END
    out += "  built with " + compilerVersion() + " on " + kOS + "/" + kArch + "\n";
    TRY_STATUS(Stdout().write(out));
    return {};
  };
  return cmd;
}

}  // namespace tessary::cli
