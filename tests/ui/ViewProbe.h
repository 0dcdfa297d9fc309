#pragma once

// What the log view shows, read the way an operator would see it.

#include "LogCodec.h"
#include "ShownText.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

// The bytes the view's text stands for.
inline QByteArray viewBytes(const QPlainTextEdit &view)
{
    return encodeView(heldText(*view.document()));
}

// The view's text as the log's bytes decode to it, block breaks as the
// editor stores them.
inline QString decodedAsStored(const QByteArray &bytes)
{
    return decodeLog(bytes).replace(u'\n', QChar::ParagraphSeparator);
}

// Rows the view shows once every block is laid out at its current width; an
// empty last line is not counted.
inline qsizetype viewRows(const QPlainTextEdit &view)
{
    const QTextDocument *document = view.document();
    qsizetype rows = 0;
    for (QTextBlock block = document->firstBlock(); block.isValid(); block = block.next()) {
        document->documentLayout()->blockBoundingRect(block);
        rows += block.layout()->lineCount();
    }
    return document->lastBlock().length() == 1 ? rows - 1 : rows;
}
