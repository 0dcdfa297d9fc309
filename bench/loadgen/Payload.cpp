#include "Payload.h"

#include <algorithm>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

constexpr int kFillBytes = 79;  // message byte values '0' .. '~'

// The chat cycle: lines of words and spaces, 40 to 120 bytes.
std::vector<std::string> chatLines()
{
    static const char *const kWords[] = {
        "the", "a", "hub", "is", "up", "again", "who", "has", "the", "log", "from", "this", "morning",
        "ok", "thanks", "I", "will", "look", "at", "it", "after", "lunch", "see", "you", "there", "no",
        "problem", "meeting", "moved", "to", "three", "o'clock", "can", "someone", "restart", "build",
        "server", "please", "done", "works", "for", "me", "now", "lol", "yes", "and", "then", "we",
        "ship", "on", "Friday", "coffee?", "brb", "back", "in", "five", "minutes", "great", "news,"};
    const size_t kLines = 97;  // prime, so that the cycle shows no short period
    // The fixed seed yields the same lines wherever a Payload is built, so sender and receivers
    // agree on every length.
    uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    std::vector<std::string> lines;
    for (size_t k = 0; k < kLines; ++k) {
        const size_t length = 40 + next() % 81;
        std::string line;
        while (line.size() < length) {
            if (!line.empty())
                line += ' ';
            line += kWords[next() % (sizeof kWords / sizeof *kWords)];
        }
        line.resize(length);
        if (line.back() == ' ')
            line.back() = '.';
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

size_t countSyncBytes(const unsigned char *bytes, size_t n)
{
    size_t count = 0, i = 0;
#ifdef __SSE2__
    // Each matching byte sets one bit of the mask, and popcount adds up the matches of 16 bytes at
    // once. The loop below takes the remaining bytes, or all of them without SSE2.
    const __m128i sync = _mm_set1_epi8(kSyncByte);
    for (; i + 16 <= n; i += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i));
        count += size_t(__builtin_popcount(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(block, sync)))));
    }
#endif
    for (; i < n; ++i)
        count += bytes[i] == static_cast<unsigned char>(kSyncByte);
    return count;
}

Payload::Payload(const Options &options)
{
    if (!options.chat) {
        for (int fill = 0; fill < kFillBytes; ++fill)
            cycle_.emplace_back(options.size, char('0' + fill));
        ends_.push_back(options.size);
        return;
    }
    cycle_ = chatLines();
    uint64_t end = 0;
    for (const std::string &line : cycle_) {
        end += line.size();
        ends_.push_back(end);
    }
}

size_t Payload::index(uint32_t sender, uint64_t m) const
{
    return ends_.size() == 1 ? sender % kFillBytes : size_t(m % cycle_.size());
}

const std::string &Payload::message(uint32_t sender, uint64_t m) const { return cycle_[index(sender, m)]; }

const std::string &Payload::wire(uint32_t sender, uint64_t m) const
{
    return wire_.empty() ? message(sender, m) : wire_[index(sender, m)];
}

void Payload::frame(const std::function<std::string(const std::string &)> &wrap)
{
    wire_.clear();
    for (const std::string &message : cycle_)
        wire_.push_back(wrap(message));
}

uint64_t Payload::bytes(uint64_t m) const
{
    const uint64_t k = ends_.size();
    // With totals 50, 120, 180, bytes(5) is one whole cycle plus two messages: 180 + 120 = 300.
    return m / k * ends_.back() + (m % k ? ends_[m % k - 1] : 0);
}

uint64_t Payload::messages(uint64_t b) const
{
    const uint64_t k = ends_.size(), whole = b / ends_.back();
    const uint64_t rest = b % ends_.back();
    // upper_bound counts the totals that are <= rest, so a partial message is left out. With
    // totals 50, 120, 180, b = 299 gives 3 + 1 = 4 and b = 300 gives 3 + 2 = 5.
    return whole * k + uint64_t(std::upper_bound(ends_.begin(), ends_.end(), rest) - ends_.begin());
}
