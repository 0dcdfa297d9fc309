/*
 * Judges a credentials text in stages, each relying on the one before, and returns the first fault
 * found. The text is cut into blocks, the first is tested for the shape of a JWT, and the second
 * is decoded from base32 and its checksum computed anew. The helpers share no state, and blocks
 * past the second are not looked at.
 */
#include "NatsCredentials.h"

#include <QByteArrayList>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// The blocks' one lines, in the file's order.
std::vector<QByteArray> blocks(QByteArrayView text)
{
    std::vector<QByteArray> found;
    const QByteArrayList lines = text.toByteArray().split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        if (!line.startsWith("-----BEGIN ") || !line.endsWith("-----"))
            continue;
        QByteArray inside;
        // Moves the outer loop's own index on to the next dashed line, whatever that line says. A
        // block without text is still pushed, as an empty entry, so the blocks after it keep their
        // places.
        for (++i; i < lines.size() && !lines[i].trimmed().startsWith("-----"); ++i) {
            if (!lines[i].trimmed().isEmpty() && inside.isEmpty())
                inside = lines[i].trimmed();
        }
        found.push_back(inside);
    }
    return found;
}

bool isBase64Url(QByteArrayView part)
{
    return !part.isEmpty() && std::ranges::all_of(part, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// RFC 4648 base32 without padding; empty when a letter is not one of it.
QByteArray fromBase32(QByteArrayView text)
{
    QByteArray bytes;
    std::uint32_t bits = 0;
    int held = 0;
    for (const char c : text) {
        int value = -1;
        if (c >= 'A' && c <= 'Z')
            value = c - 'A';
        else if (c >= '2' && c <= '7')
            value = c - '2' + 26;
        if (value < 0)
            return {};
        // Only the low `held` bits still count. For "SU", 18 and 20 make 596 in 10 bits: the byte
        // is 596 >> 2 = 149, and 2 bits wait for the next letter.
        bits = (bits << 5) | std::uint32_t(value);
        held += 5;
        if (held >= 8) {
            held -= 8;
            bytes += char((bits >> held) & 0xff);
        }
    }
    return bytes;
}

// CRC-16/XMODEM, as nkeys checks a key with.
std::uint16_t crc16(QByteArrayView bytes)
{
    std::uint16_t crc = 0;
    for (const char byte : bytes) {
        crc ^= std::uint16_t(std::uint8_t(byte) << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? std::uint16_t((crc << 1) ^ 0x1021) : std::uint16_t(crc << 1);
    }
    return crc;
}

} // namespace

std::optional<QByteArray> credentialsFault(QByteArrayView text)
{
    const std::vector<QByteArray> found = blocks(text);
    if (found.empty())
        return QByteArray("it holds no -----BEGIN NATS USER JWT----- block");
    const QByteArrayList parts = found[0].split('.');
    if (parts.size() != 3 || !std::ranges::all_of(parts, isBase64Url))
        return QByteArray("its first block is no JWT (three base64url parts joined by dots)");
    if (found.size() < 2 || found[1].isEmpty())
        return QByteArray("it holds no second block, -----BEGIN USER NKEY SEED-----, with the user's seed");
    const QByteArray &seed = found[1];
    if (!seed.startsWith("SU"))
        return QByteArray("its second block is no user's nkey seed (one begins with SU)");
    const QByteArray bytes = fromBase32(seed);
    // 58 letters carry 290 bits: 36 bytes and 2 bits left over. A letter outside the alphabet
    // decodes to nothing and so fails here too.
    if (seed.size() != 58 || bytes.size() != 36)
        return QByteArray("its user's nkey seed is not 58 base32 letters");
    const QByteArrayView key = QByteArrayView(bytes).first(34);
    // The checksum is stored low byte first: 0x34 then 0x12 reads as 0x1234.
    const std::uint16_t sum = std::uint16_t(std::uint8_t(bytes[34]) | (std::uint8_t(bytes[35]) << 8));
    if (crc16(key) != sum)
        return QByteArray("its user's nkey seed is damaged (its checksum does not match)");
    return std::nullopt;
}
