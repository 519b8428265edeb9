/*
 * Writes messages and a progress line to standard error without mixing them: messages erase the
 * progress line first, and drawnLength remembers how much there is to erase. StartProgress sets
 * the name and clock of a phase, ShowProgress redraws from them at most every tenth of a second,
 * and EndProgress clears the line. This state is global, so one phase runs at a time.
 */
#include "app/diagnostics.h"

#include <cstdio>

#include "platform/streams.h"

namespace {
constexpr int64_t redrawInterval = 100000; // microseconds: ten redraws a second at most

bool progressEnabled = false;
bool progressHeld = false;
std::string progressName;
int64_t progressStart = 0;
int64_t lastDraw = 0;
size_t drawnLength = 0; // characters of the progress line on the screen, 0 when none

void Write(const std::string& text)
{
    WriteDiagnostic(text.data(), text.size());
}

void Erase()
{
    // Nothing drawn means nothing written, so redirected messages get no carriage returns and a
    // second EndProgress does no harm.
    if (drawnLength == 0) return;
    std::string blank(1, '\r');
    blank.append(drawnLength, ' ');
    blank += '\r';
    Write(blank);
    drawnLength = 0;
}

void Draw(const std::string& text)
{
    std::string line(1, '\r');
    line += text;
    // Shorter than what is there: blank the rest.
    if (text.size() < drawnLength) {
        // Going from 30 to 25 writes 5 blanks, then the text again so that the cursor ends right
        // behind it.
        line.append(drawnLength - text.size(), ' ');
        line += '\r';
        line += text;
    }
    Write(line);
    drawnLength = text.size();
}

std::string Megabytes(int64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}
} // namespace

void Complain(const std::string& name, const std::string& reason)
{
    Erase();
    Write("vexlan: " + name + ": " + reason + "\n");
}

void ComplainUsage(const std::string& text)
{
    Erase();
    Write("vexlan: " + text + "\nTry 'vexlan --help' for more information.\n");
}

void Inform(const std::string& line)
{
    Erase();
    Write(line + "\n");
}

void Ask(const std::string& question)
{
    Erase();
    Write(question);
}

std::string ProgressText(const std::string& name, int64_t position, int64_t size, int64_t elapsedMicroseconds,
                         int columns)
{
    std::string figures;
    if (size > 0) {
        char percent[16];
        // Rounds down: 999 of 1000 shows 99%, and 100% means the end is reached.
        int64_t whole = position >= size ? 100 : 100 * position / size;
        std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(whole));
        figures += ' ';
        figures += percent;
    }
    figures += ' ';
    figures += Megabytes(position);
    // Also keeps zero out of the division: 5000000 bytes in 500000 microseconds give 10.0 MB/s.
    if (elapsedMicroseconds >= redrawInterval) {
        figures += ' ';
        figures += Megabytes(position * 1000000 / elapsedMicroseconds);
        figures += "/s";
    }
    std::string shown = name;
    if (columns > 0) {
        // One column stays free, as a full line may wrap, and a carriage return would then miss
        // its start. With 40 columns, 23 of figures and the colon leave 15 for the name: "..." and
        // its last 12.
        const size_t room = static_cast<size_t>(columns) - 1;
        const size_t fixed = figures.size() + 1; // the colon
        // No room for even one byte of the name: the figures go alone, without their leading
        // blank.
        if (fixed >= room) return std::string(figures.begin() + 1, figures.end()).substr(0, room);
        const size_t nameRoom = room - fixed;
        if (shown.size() > nameRoom) {
            shown = nameRoom > 3 ? "..." + shown.substr(shown.size() - (nameRoom - 3))
                                 : shown.substr(shown.size() - nameRoom);
        }
    }
    return shown + ":" + figures;
}

void EnableProgress(bool enabled)
{
    progressEnabled = enabled;
}

void HoldProgress(bool held)
{
    // Erases nothing already drawn, so the jobs call it before StartProgress.
    progressHeld = held;
}

void StartProgress(const std::string& name, const char* phase)
{
    progressName = name;
    progressStart = MonotonicMicroseconds();
    // Counts as a draw, so the phase text stands for a tenth of a second before figures replace
    // it.
    lastDraw = progressStart;
    if (!progressEnabled || progressHeld) return;
    std::string text = name + ": " + phase;
    const int columns = ErrorTerminalColumns();
    if (columns > 0 && text.size() >= static_cast<size_t>(columns)) text = phase;
    Draw(text);
}

void ShowProgress(int64_t position, int64_t size)
{
    if (!progressEnabled || progressHeld) return;
    const int64_t now = MonotonicMicroseconds();
    if (now - lastDraw < redrawInterval) return;
    lastDraw = now;
    Draw(ProgressText(progressName, position, size, now - progressStart, ErrorTerminalColumns()));
}

void EndProgress()
{
    Erase();
}
