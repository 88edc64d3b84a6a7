#pragma once

// The GIF picker's replies: a page of GIFs, the categories and the service's status.

#include <optional>
#include <string>
#include <vector>

#include "oru/model/message/message.hpp"

namespace oru::model {

struct GifPage {
    std::vector<Gif> gifs;
    // The cursor of the following page; none on the last.
    std::optional<std::string> next;

    friend bool operator==(const GifPage&, const GifPage&) = default;
};

struct GifCategory {
    std::string name;
    std::string query;
    std::optional<std::string> preview_url;

    friend bool operator==(const GifCategory&, const GifCategory&) = default;
};

struct GifStatus {
    bool available = false;
    std::optional<std::string> provider;

    friend bool operator==(const GifStatus&, const GifStatus&) = default;
};

}  // namespace oru::model
