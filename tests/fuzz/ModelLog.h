#pragma once

// The message log's rules, written out plainly, for the targets that check
// the log against them.

#include "LineCounter.h"

#include <string>

struct ModelLog {
    static constexpr qsizetype kMaxLines = 200;
    static constexpr const char *kCrLf = "\r\n";

    std::string text;
    qsizetype width = FixedWidthLineCounter::kDefaultWidth;

    qsizetype rows(std::size_t length) const
    {
        return length == 0 ? 1 : qsizetype((length + std::size_t(width) - 1) / std::size_t(width));
    }
    // Lines end at CR LF; an empty last line does not count.
    qsizetype lineCount() const
    {
        qsizetype count = 0;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find(kCrLf, start)) != std::string::npos; start = end + 2)
            count += rows(end - start);
        if (start < text.size())
            count += rows(text.size() - start);
        return count;
    }
    void appendLine(const std::string &chunk)
    {
        const bool endsWithBreak = text.size() >= 2 && text.compare(text.size() - 2, 2, kCrLf) == 0;
        text += text.empty() || endsWithBreak ? chunk + kCrLf : kCrLf + chunk;
    }
    // A chunk relayed: a line, and the log emptied past its bound. Returns
    // whether it was emptied.
    bool relay(const std::string &chunk)
    {
        appendLine(chunk);
        if (lineCount() <= kMaxLines)
            return false;
        text.clear();
        return true;
    }
};
