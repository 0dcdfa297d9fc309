/*
 * Turns the log's bytes into the UTF-16 text of the view and back without losing a byte. decodeLog
 * steps through the bytes with characterAt, which leaves anything past ASCII to sequenceAt; where
 * that yields 0, one byte becomes a placeholder and decoding resumes at the next. The way back is
 * the single template encode, which passes each character's bytes to a sink: encodeView collects
 * them and encodedSize counts them, so text and sizes cannot disagree.
 */
#include "LogCodec.h"

namespace {

constexpr char kCR = '\r';
constexpr char kLF = '\n';

bool isContinuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// Characters the editor does not keep as characters (it makes breaks of
// them) or draws as nothing: they are shown byte by byte.
bool shownAsBytes(char32_t codePoint)
{
    return codePoint < 0x20 ? codePoint != '\t'
                            : codePoint == 0x7F || (codePoint >= 0x80 && codePoint <= 0x9F) || codePoint == 0x2028
            || codePoint == 0x2029 || codePoint == 0xFDD0 || codePoint == 0xFDD1;
}

char16_t placeholder(char byte)
{
    return static_cast<char16_t>(kPlaceholderBase + static_cast<unsigned char>(byte));
}

bool isPlaceholder(char16_t unit)
{
    // U+DD00 to U+DFFF lie outside this range, so one of them standing alone encodes as U+FFFD.
    return unit >= kPlaceholderBase && unit <= kPlaceholderBase + 0xFF;
}

bool isLineBreak(char16_t unit)
{
    return unit == u'\n' || unit == 0x2029 || unit == 0x2028;
}

// Calls sink(bytes) for each character's encoding, in order.
template <typename Sink>
void encode(QStringView text, Sink &&sink)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i].unicode();
        if (isLineBreak(unit)) {
            // A lone LF of the log arrives as U+DC0A, not as '\n', so writing two bytes for every
            // break does not alter it.
            sink("\r\n", 2);
        } else if (unit < 0x80) {
            const char byte = static_cast<char>(unit);
            sink(&byte, 1);
        } else if (QChar::isHighSurrogate(unit) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            // Pairs are taken whole before placeholders are looked for: U+1F400 is D83D DC00, and
            // its second unit alone would pass for the placeholder of byte 0.
            const char32_t codePoint = QChar::surrogateToUcs4(unit, text[i + 1].unicode());
            ++i;
            const char bytes[4] = {static_cast<char>(0xF0 | (codePoint >> 18)),
                                   static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)),
                                   static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)),
                                   static_cast<char>(0x80 | (codePoint & 0x3F))};
            sink(bytes, 4);
        } else if (isPlaceholder(unit)) {
            const char byte = static_cast<char>(unit - kPlaceholderBase);
            sink(&byte, 1);
        } else if (QChar::isSurrogate(unit)) {
            sink("\xEF\xBF\xBD", 3);
        } else if (unit < 0x800) {
            const char bytes[2] = {static_cast<char>(0xC0 | (unit >> 6)), static_cast<char>(0x80 | (unit & 0x3F))};
            sink(bytes, 2);
        } else {
            const char bytes[3] = {static_cast<char>(0xE0 | (unit >> 12)),
                                   static_cast<char>(0x80 | ((unit >> 6) & 0x3F)),
                                   static_cast<char>(0x80 | (unit & 0x3F))};
            sink(bytes, 3);
        }
    }
}

} // namespace

// bytes must not be empty, as the lead is read before the size is tested. After a return of 0
// codePoint may hold a partial value.
qsizetype sequenceAt(QByteArrayView bytes, char32_t &codePoint)
{
    const auto at = [&](qsizetype i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = at(0);
    qsizetype length = 0;
    unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
    // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
        // After E0 a second byte below A0 would be overlong; after ED one above 9F would give a
        // surrogate.
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
        // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
        // U+10FFFF.
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // The size is tested first, which keeps at(1) and the loop inside the bytes; a sequence cut
    // short by the end counts as none.
    if (bytes.size() < length || at(1) < low || at(1) > high)
        return 0;
    for (qsizetype i = 1; i < length; ++i) {
        if (!isContinuation(at(i)))
            return 0;
        // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        codePoint = (codePoint << 6) | (at(i) & 0x3F);
    }
    return length;
}

qsizetype characterAt(QByteArrayView bytes, char32_t &codePoint)
{
    const auto lead = static_cast<unsigned char>(bytes[0]);
    qsizetype length = 1;
    codePoint = lead;
    if (lead >= 0x80 && (length = sequenceAt(bytes, codePoint)) == 0)
        return 0;
    return shownAsBytes(codePoint) ? 0 : length;
}

QString decodeLog(QByteArrayView bytes)
{
    // No byte yields more than one UTF-16 unit (a four-byte sequence yields
    // two), so the text never outgrows the bytes.
    QString text(bytes.size(), Qt::Uninitialized);
    char16_t *out = reinterpret_cast<char16_t *>(text.data());
    char16_t *const begin = out;
    for (qsizetype i = 0; i < bytes.size();) {
        const char byte = bytes[i];
        char32_t codePoint = 0;
        // Tested before characterAt, which would refuse the CR and make placeholders of the pair.
        if (byte == kCR && i + 1 < bytes.size() && bytes[i + 1] == kLF) {
            *out++ = u'\n';
            i += 2;
        } else if (const qsizetype length = characterAt(bytes.sliced(i), codePoint); length == 0) {
            // A sequence of a character shown byte by byte goes on with
            // continuation bytes, which are never characters of their own.
            *out++ = placeholder(byte);
            // Only one byte is passed over, so E2 80 A8 (U+2028) becomes DCE2 DC80 DCA8 and
            // encodes to the same three bytes.
            ++i;
        } else if (QChar::requiresSurrogates(codePoint)) {
            *out++ = QChar::highSurrogate(codePoint);
            *out++ = QChar::lowSurrogate(codePoint);
            i += length;
        } else {
            *out++ = static_cast<char16_t>(codePoint);
            i += length;
        }
    }
    text.truncate(out - begin);
    return text;
}

QByteArray encodeView(QStringView text)
{
    QByteArray bytes;
    // A lower bound, since no unit encodes to less than one byte; append grows it for the rest.
    bytes.reserve(text.size());
    encode(text, [&](const char *data, qsizetype size) { bytes.append(data, size); });
    return bytes;
}

qsizetype encodedSize(QStringView text)
{
    qsizetype size = 0;
    encode(text, [&](const char *, qsizetype n) { size += n; });
    return size;
}

qsizetype positionOfByte(QStringView text, qsizetype byteOffset)
{
    qsizetype position = 0;
    qsizetype bytes = 0;
    while (position < text.size() && bytes < byteOffset) {
        // Pairs are joined just as encode joins them, since their halves measured apart would give
        // other sizes. An offset inside a character rounds up: in "é\n" offset 1 gives position 1
        // and offset 3 gives 2.
        const qsizetype units = text[position].isHighSurrogate() && position + 1 < text.size()
                && text[position + 1].isLowSurrogate() ? 2 : 1;
        bytes += encodedSize(text.sliced(position, units));
        position += units;
    }
    return position;
}
