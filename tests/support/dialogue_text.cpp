/*
 * Builds the expected console text, and counts gauge redraws by the same twelve backspaces and
 * bracket that Gauge writes.
 */
#include "dialogue_text.h"

std::string Lines(std::initializer_list<std::string> lines)
{
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

std::string Gauge(std::initializer_list<int> filledAfterEachBlock)
{
    std::string text = "Working [          ]";
    for (int filled : filledAfterEachBlock) {
        // Twelve backspaces step back over ten cells and two brackets, so the new gauge overwrites
        // the old one.
        text += std::string(12, '\b') + "[";
        for (int i = 1; i <= 10; ++i) text += i <= filled ? '\xFE' : ' ';
        text += "]";
    }
    return text;
}

size_t Redraws(const std::string& output)
{
    const std::string redraw = std::string(12, '\b') + "[";
    size_t count = 0;
    for (size_t at = output.find(redraw); at != std::string::npos; at = output.find(redraw, at + 1)) ++count;
    return count;
}
