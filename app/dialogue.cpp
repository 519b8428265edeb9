#include "app/dialogue.h"

#include "archive/pack.h"
#include "archive/unpack.h"
#include "platform/console.h"
#include "platform/file_name.h"

namespace {
char operationLetter = 0;
FileName sourceName;
FileName destinationName;

// The dialogue's console writes are not tested: a failure of redirected
// output surfaces when the output is written out at the end.
void Line(const char* text)
{
    ConsoleText(text);
    ConsoleLineEnd();
}

FileName AskName(const char* question)
{
    ConsoleText(question);
    char line[255];
    size_t length = 0;
    // At the end of input the name is empty and goes on unchanged.
    ConsoleReadLine(line, sizeof line, &length);
    return MakeFileName(line, length);
}
} // namespace

char OperationLetter(const char* answer, size_t length)
{
    if (length == 0) return 0;
    char c = answer[0];
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

int RunDialogue()
{
    ConsoleLineEnd();
    Line("=== Vexlan compressor ===");
    ConsoleLineEnd();
    do {
        ConsoleText("Zip or Unzip (Z/U) ? ");
        char answer[1];
        size_t length = 0;
        if (!ConsoleReadLine(answer, sizeof answer, &length)) {
            // No answer can come any more: asking again would never end.
            ConsoleLineEnd();
            Line("Error : end of input, no operation chosen !");
            return 1;
        }
        operationLetter = OperationLetter(answer, length);
    } while (operationLetter != 'Z' && operationLetter != 'U');
    sourceName = AskName("Source file ? ");
    destinationName = AskName("Destination file ? ");
    ConsoleLineEnd();
    if (operationLetter == 'Z') {
        Pack(sourceName, destinationName);
    } else {
        Unpack(sourceName, destinationName);
    }
    ConsoleLineEnd();
    Line("=== Thanks for trying ===");
    return 0;
}
