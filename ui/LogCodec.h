#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

// The log is bytes; its view is text. A CR LF pair is a line break ('\n' in
// the text handed to the editor). Valid UTF-8 is shown as itself. Every other
// byte is held by a placeholder, the lone surrogate U+DC00 + byte, which no
// valid text contains, so encoding gives back the very same byte. That covers
// invalid UTF-8; the control bytes, which the editor draws as nothing or
// turns into breaks (every C0 control but TAB, a lone CR or LF included, and
// DEL); and the valid sequences of characters the editor would turn into
// breaks or draw as nothing (U+2028, U+2029, U+FDD0, U+FDD1, the C1
// controls U+0080 to U+009F).
//
// For any bytes b: encodeView(decodeLog(b)) == b.

inline constexpr char16_t kPlaceholderBase = 0xDC00;

QString decodeLog(QByteArrayView bytes);

// What the view shows for the bytes at the start of `bytes` (not a CR LF
// pair, which is a line break): the length of the character they start with
// and its code point, or 0 when the first byte is held by a placeholder.
qsizetype characterAt(QByteArrayView bytes, char32_t &codePoint);

// The length of the strict UTF-8 sequence of two or more bytes at the start
// of bytes (no overlong forms, no surrogates, nothing past U+10FFFF) and its
// code point; 0 when the bytes do not start with one.
qsizetype sequenceAt(QByteArrayView bytes, char32_t &codePoint);

// Line breaks (U+2029 as the editor stores them, '\n', and a typed U+2028)
// become CR LF, placeholders their bytes, everything else UTF-8. A surrogate
// that no valid text holds has no UTF-8 form and becomes U+FFFD.
QByteArray encodeView(QStringView text);
qsizetype encodedSize(QStringView text);

// The first position in text at which at least byteOffset bytes of its
// encoding lie before it.
qsizetype positionOfByte(QStringView text, qsizetype byteOffset);
