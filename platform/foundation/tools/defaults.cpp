// defaults: reads, writes and deletes user defaults from the command line,
// in the same files and with the same locking as UserDefaults.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>

#include "foundation/UserDefaults.h"
#include "foundation/Value.h"

namespace {

using foundation::UserDefaults;
using foundation::Value;

// Scripts can tell the outcomes apart: 1 means the domain or key was missing or the write failed,
// 2 means the command line itself was wrong.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr std::string_view kUsage =
    "usage: defaults read DOMAIN [KEY]\n"
    "       defaults write DOMAIN KEY -bool|-int|-integer|-float|-string VALUE\n"
    "       defaults delete DOMAIN [KEY]\n"
    "\n"
    "  read     prints the whole domain, or the value of one key\n"
    "  write    stores VALUE under KEY; -bool takes YES, NO, true, false, 1 or 0\n"
    "  delete   removes one key, or every key of the domain\n";

// Writes by length and not as a format string, so percent signs and embedded zero bytes in stored
// values come out unchanged. Callers add their own line break.
void print(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

// Returns the exit code so that callers can print the problem and leave in one statement.
// Everything goes to stderr, which keeps stdout for values alone.
int usage(std::string_view problem = {}) {
    if (!problem.empty()) {
        print(stderr, "defaults: ");
        print(stderr, problem);
        print(stderr, "\n");
    }
    print(stderr, kUsage);
    return kExitUsage;
}

// Changes ASCII letters only, so the result does not depend on the locale and other bytes pass
// through untouched.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// Parses VALUE as the type named by flag; a null Value when it does not fit.
Value parseValue(std::string_view flag, std::string_view text) {
    if (flag == "-string") return Value(text);
    if (flag == "-bool") {
        const std::string word = lower(text);
        if (word == "yes" || word == "true" || word == "1") return Value(true);
        if (word == "no" || word == "false" || word == "0") return Value(false);
        return {};
    }
    // Numbers are read in the C locale whatever the environment says.
    std::string_view digits = text;
    // std::from_chars takes a minus sign but not a plus, so "+5" would be refused without this
    // step.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    const char* end = digits.data() + digits.size();
    if (flag == "-int" || flag == "-integer") {
        std::int64_t number = 0;
        const auto [at, error] = std::from_chars(digits.data(), end, number);
        // The whole text must be used up: "12abc" stops at the a and is refused, where Value's own
        // lenient conversion would give 12. A number beyond 64 bits is refused too, not clamped.
        if (digits.empty() || error != std::errc() || at != end) return {};
        return Value(number);
    }
    if (flag == "-float") {
        double number = 0;
        const auto [at, error] = std::from_chars(digits.data(), end, number);
        // std::from_chars reads "inf" and "nan" without an error, so the finite check is what
        // keeps them out of the stored defaults.
        if (digits.empty() || error != std::errc() || at != end || !std::isfinite(number)) return {};
        return Value(number);
    }
    return {};
}

// Must list the same flags that parseValue handles. main asks this first, so an unknown type and
// an unsuitable value get different messages.
bool isTypeFlag(std::string_view flag) {
    return flag == "-bool" || flag == "-int" || flag == "-integer" || flag == "-float" || flag == "-string";
}

int missingPair(const std::string& domain, const std::string& key) {
    print(stderr, "The domain/default pair of (" + domain + ", " + key + ") does not exist\n");
    return kExitFailed;
}

int missingDomain(const std::string& domain) {
    print(stderr, "Domain " + domain + " does not exist\n");
    return kExitFailed;
}

int writeFailed(const std::string& domain) {
    print(stderr, "defaults: could not write domain " + domain + "\n");
    return kExitFailed;
}

// Relies on main having limited argc to 3 or 4. A domain without any keys is reported as one that
// does not exist.
int readCommand(UserDefaults& defaults, int argc, char** argv) {
    if (argc == 3) {
        const foundation::Dictionary all = defaults.dictionaryRepresentation();
        if (all.empty()) return missingDomain(defaults.domain());
        print(stdout, Value(all).description() + "\n");
        return kExitOk;
    }
    const std::string key = argv[3];
    const Value value = defaults.objectForKey(key);
    if (value.isNull()) return missingPair(defaults.domain(), key);
    // A single string prints bare, whereas the same string in the whole-domain listing above is
    // quoted when it is not plain.
    print(stdout, value.description() + "\n");
    return kExitOk;
}

// main has already ensured six arguments and a known flag, so a null here means the text did not
// fit the type. Nothing is stored in that case.
int writeCommand(UserDefaults& defaults, char** argv) {
    const std::string_view flag = argv[4];
    const Value value = parseValue(flag, argv[5]);
    if (value.isNull()) return usage("\"" + std::string(argv[5]) + "\" is not a valid value for " + std::string(flag));
    defaults.setObject(argv[3], value);
    // The exit code follows synchronize, so a change that could not be saved is not reported as
    // success.
    return defaults.synchronize() ? kExitOk : writeFailed(defaults.domain());
}

int deleteCommand(UserDefaults& defaults, int argc, char** argv) {
    if (argc == 3) {
        const foundation::Dictionary all = defaults.dictionaryRepresentation();
        if (all.empty()) {
            print(stderr, "Domain (" + defaults.domain() + ") not found.\nDefaults have not been changed.\n");
            return kExitFailed;
        }
        // Walks the local dictionary fetched above, so removing keys from the defaults does not
        // disturb the loop.
        for (const auto& [key, value] : all) defaults.removeObject(key);
    } else {
        const std::string key = argv[3];
        // Checked before removing so that a missing key is reported as a failure and leaves
        // without synchronizing.
        if (!defaults.hasKey(key)) return missingPair(defaults.domain(), key);
        defaults.removeObject(key);
    }
    return defaults.synchronize() ? kExitOk : writeFailed(defaults.domain());
}

}  // namespace

// Checks the argument count before reading each argument, and finishes all validation before a
// UserDefaults is created, so a wrong command line never opens a domain.
int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string_view command = argv[1];
    if (command == "read" || command == "delete") {
        if (argc > 4) return usage("too many arguments for " + std::string(command));
    } else if (command == "write") {
        if (argc != 6) return usage("write needs DOMAIN KEY -TYPE VALUE");
        if (!isTypeFlag(argv[4])) return usage("unknown value type " + std::string(argv[4]));
    } else {
        return usage("unknown command " + std::string(command));
    }
    if (!UserDefaults::isValidDomain(argv[2]))
        return usage("invalid domain \"" + std::string(argv[2]) +
                     "\": a domain name is 1 to 200 of the characters A-Z a-z 0-9 . _ -");

    UserDefaults defaults(argv[2]);
    if (command == "read") return readCommand(defaults, argc, argv);
    if (command == "write") return writeCommand(defaults, argv);
    // Only delete can reach this point, since other commands were refused above.
    return deleteCommand(defaults, argc, argv);
}
