#pragma once

// The WebSocket framing (RFC 6455) the fan-out speaks after the upgrade
// (Connection.h): the frames a client sends, and a reader of the frames the
// hub sends. Header-only: the reader runs on every byte a receiver gets.
//
// The reader accepts only what a relay of whole chunks sends: every frame
// final (FIN), text or binary, unmasked, no reserved bits, its length in the
// shortest of the three encodings. Anything else fails the run, a close or
// ping included: none is expected mid-run, and a silent skip would hide one.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace websocket {

// One final frame of `opcode` carrying `payload`, masked with `mask` as a
// client's must be.
inline std::string clientFrame(const std::string &payload, const uint8_t (&mask)[4], uint8_t opcode = 0x1)
{
    std::string frame;
    frame.push_back(char(0x80 | opcode));
    const uint64_t n = payload.size();
    if (n < 126) {
        frame.push_back(char(0x80 | n));
    } else if (n <= 0xFFFF) {
        frame.push_back(char(0x80 | 126));
        frame.push_back(char(n >> 8));
        frame.push_back(char(n & 0xFF));
    } else {
        frame.push_back(char(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(char((n >> shift) & 0xFF));
    }
    frame.append(reinterpret_cast<const char *>(mask), 4);
    for (size_t i = 0; i < payload.size(); ++i)
        frame.push_back(char(uint8_t(payload[i]) ^ mask[i % 4]));
    return frame;
}

class FrameReader {
public:
    // Takes the next `n` bytes of the stream, which may end or begin
    // anywhere in a frame, its header included; `onPayload(bytes, k)` sees
    // every piece of payload, in order. False once a frame is refused, and
    // from then on; error() says why.
    template <typename OnPayload> bool feed(const char *bytes, size_t n, OnPayload onPayload)
    {
        if (!error_.empty())
            return false;
        while (n) {
            if (remaining_) {
                const size_t take = remaining_ < n ? size_t(remaining_) : n;
                onPayload(bytes, take);
                bytes += take;
                n -= take;
                remaining_ -= take;
                continue;
            }
            // Gathering a header: its first two bytes say how long it is.
            const size_t need = have_ < 2 ? 2 : headerLength();
            const size_t take = need - have_ < n ? need - have_ : n;
            std::memcpy(header_ + have_, bytes, take);
            have_ += take;
            bytes += take;
            n -= take;
            if (have_ == 2 && !checkFirstTwo())
                return false;
            if (have_ == 2 && headerLength() > 2)
                continue;
            if (have_ < need)
                continue;
            if (!readLength())
                return false;
            have_ = 0;
        }
        return true;
    }

    const std::string &error() const { return error_; }

private:
    size_t headerLength() const
    {
        const uint8_t code = header_[1] & 0x7F;
        return code < 126 ? 2 : code == 126 ? 4 : 10;
    }

    bool checkFirstTwo()
    {
        const uint8_t first = header_[0], opcode = first & 0x0F;
        if (!(first & 0x80))
            return refuse("a frame without FIN (a fragmented message)");
        if (first & 0x70)
            return refuse("a frame with reserved bits set (no extension was agreed)");
        if (opcode != 0x1 && opcode != 0x2) {
            static const char *const kControl[] = {" (close)", " (ping)", " (pong)"};
            const char *name = opcode >= 0x8 && opcode <= 0xA ? kControl[opcode - 0x8] : "";
            return refuse("a frame of opcode " + std::to_string(opcode) + name + ", not text or binary");
        }
        if (header_[1] & 0x80)
            return refuse("a masked frame from the server");
        return true;
    }

    bool readLength()
    {
        const uint8_t code = header_[1] & 0x7F;
        if (code < 126) {
            remaining_ = code;
            return true;
        }
        uint64_t length = 0;
        for (size_t i = 2; i < headerLength(); ++i)
            length = (length << 8) | header_[i];
        if (code == 126 && length < 126)
            return refuse("a 16-bit length under 126");
        if (code == 127 && (length >> 63))
            return refuse("a 64-bit length with its top bit set");
        if (code == 127 && length <= 0xFFFF)
            return refuse("a 64-bit length that fits in 16 bits");
        remaining_ = length;
        return true;
    }

    bool refuse(std::string why)
    {
        error_ = std::move(why);
        return false;
    }

    uint8_t header_[10] = {};
    size_t have_ = 0;         // header bytes gathered; 0 between frames and in a payload
    uint64_t remaining_ = 0;  // payload bytes of the current frame still to come
    std::string error_;
};

}  // namespace websocket
