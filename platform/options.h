// Command-line options by the usual rules: short options that may be
// grouped (-kv), a value joined or in the next argument (-T4, -T 4),
// unambiguous prefixes of long options (--verb), --name=value, "--" ending
// the options, and operands anywhere among the options.
#pragma once

struct LongOption {
    const char* name;
    bool takesValue;
    int code; // what NextOption returns for it
};

enum class OptionProblem { None, Unknown, MissingValue, UnwantedValue, Ambiguous };

struct ParsedOption {
    int code;              // the option's code; 0 at the end of the options
    const char* value;     // the option's value, or nullptr
    OptionProblem problem; // code is 0 when there is a problem
    char shortName;        // the short option in question, or 0
    const char* argument;  // the argument in question (a long option), or nullptr
};

// Starts a new pass over argv.
void StartOptions();

// The next option of argv. shortOptions as for getopt ("T:" takes a value),
// longOptions ends with an entry whose name is nullptr. Operands are moved
// behind the options: after the end, FirstOperand() is the index of the first.
ParsedOption NextOption(int argc, char** argv, const char* shortOptions, const LongOption* longOptions);
int FirstOperand();
