#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

// The page the web endpoint serves, shipped inside the binary: its HTML,
// script and style, each with its content type.
struct WebResource {
    QByteArrayView contentType;
    QByteArray body;
};

// The resource at `path` ("/" is the page), if there is one.
std::optional<WebResource> webResource(QByteArrayView path);
