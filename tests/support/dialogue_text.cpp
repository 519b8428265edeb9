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
        text += std::string(12, '\b') + "[";
        for (int i = 1; i <= 10; ++i) text += i <= filled ? '\xFE' : ' ';
        text += "]";
    }
    return text;
}
