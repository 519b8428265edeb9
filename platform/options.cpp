#include "platform/options.h"

#include <cstring>
#include <getopt.h>

namespace {
constexpr int maxLongOptions = 32;
struct option systemOptions[maxLongOptions + 1];
} // namespace

void StartOptions()
{
    optind = 0; // 0: a full restart of the parser, as glibc defines it
    opterr = 0;
}

ParsedOption NextOption(int argc, char** argv, const char* shortOptions, const LongOption* longOptions)
{
    int n = 0;
    for (; longOptions[n].name != nullptr && n < maxLongOptions; ++n) {
        systemOptions[n] =
            option{longOptions[n].name, longOptions[n].takesValue ? required_argument : no_argument, nullptr,
                   longOptions[n].code};
    }
    systemOptions[n] = option{nullptr, 0, nullptr, 0};
    // A leading ':' tells a missing value apart from an unknown option.
    char shortSpec[64] = ":";
    std::strncat(shortSpec, shortOptions, sizeof shortSpec - 2);

    const int before = optind == 0 ? 1 : optind;
    int c = getopt_long(argc, argv, shortSpec, systemOptions, nullptr);
    ParsedOption parsed{0, nullptr, OptionProblem::None, 0, nullptr};
    if (c == -1) return parsed;
    if (c != '?' && c != ':') {
        parsed.code = c;
        parsed.value = optarg;
        return parsed;
    }
    parsed.problem = c == ':' ? OptionProblem::MissingValue : OptionProblem::Unknown;
    // A long option's trouble: optopt is its code (missing value) or 0.
    const char* argument = optind - 1 >= before && optind - 1 < argc ? argv[optind - 1] : nullptr;
    if (argument != nullptr && std::strncmp(argument, "--", 2) == 0) {
        parsed.argument = argument;
        if (parsed.problem == OptionProblem::Unknown && optopt != 0) {
            parsed.problem = OptionProblem::UnwantedValue; // --name=value for an option without one
        } else if (parsed.problem == OptionProblem::Unknown) {
            // getopt_long does not tell an ambiguous prefix from an unknown
            // name: count the long options the prefix fits.
            const char* name = argument + 2;
            size_t length = std::strcspn(name, "=");
            int fits = 0;
            bool exact = false;
            for (int i = 0; i < n; ++i) {
                if (std::strncmp(longOptions[i].name, name, length) == 0) {
                    ++fits;
                    exact = exact || std::strlen(longOptions[i].name) == length;
                }
            }
            if (fits > 1 && !exact) parsed.problem = OptionProblem::Ambiguous;
        }
    } else {
        parsed.shortName = static_cast<char>(optopt);
    }
    return parsed;
}

int FirstOperand()
{
    return optind;
}
