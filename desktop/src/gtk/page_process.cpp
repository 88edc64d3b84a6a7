#include "oru/desktop/gtk/page_process.hpp"

#include <algorithm>
#include <iterator>
#include <memory>

#include "oru/base/guard.hpp"
#include "oru/base/log.hpp"
#include "oru/desktop/event_queue.hpp"

namespace oru::desktop {

namespace {

constexpr auto again_within = std::chrono::seconds(30);

// Kinds the page hears whose failed sending has words of its own elsewhere.
struct KindLoss {
    std::string_view channel;
    BatchLoss loss;
};
constexpr KindLoss kind_losses[] = {
    {"client://event", {"oru_desktop::events", spdlog::level::warn, "forwarding a client event failed: "}},
    {"deeplink://open", {"oru_desktop::notifications", spdlog::level::warn, "emitting a deep link failed: "}},
    {"update://status", {"oru_desktop::updater", spdlog::level::debug, "update status event failed: "}},
    {"keybind://action", {"oru_desktop::input", spdlog::level::warn, "keybinds: could not reach the UI: "}},
    {"overlay://placed", {"oru_desktop::overlay", spdlog::level::warn, "overlay: could not report its place: "}},
};
constexpr BatchLoss other_events_lost{"oru_desktop", spdlog::level::warn, "events did not reach the page: "};

// One batch under way: how its loss is told.
struct BatchRun {
    std::vector<BatchLoss> losses;
};

void on_batch_run(GObject* view, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<BatchRun> run(static_cast<BatchRun*>(data));
    GError* error = nullptr;
    // The script's value is a number: no names of the page come over with it.
    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
        g_object_unref(value);
    if (!error) return;
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        g_error_free(error);
        return;
    }
    for (const auto& loss : run->losses)
        base::guarded(loss.logger,
                      [&] { base::logger(loss.logger)->log(loss.level, "{}{}", loss.text, error->message); });
    g_error_free(error);
}

}  // namespace

std::vector<BatchLoss> main_page_losses(const std::vector<std::string>& channels) {
    std::vector<BatchLoss> out;
    auto add = [&](const BatchLoss& loss) {
        if (std::find(out.begin(), out.end(), loss) == out.end()) out.push_back(loss);
    };
    for (const auto& channel : channels) {
        const auto* kind = std::find_if(std::begin(kind_losses), std::end(kind_losses),
                                        [&](const KindLoss& k) { return k.channel == channel; });
        add(kind == std::end(kind_losses) ? other_events_lost : kind->loss);
    }
    if (out.empty()) out.push_back(other_events_lost);
    return out;
}

void run_event_batch(WebKitWebView* view, const std::string& batch, std::vector<BatchLoss> losses,
                     GCancellable* cancel) {
    // The engine takes text arguments as UTF-8 only; a stray byte becomes U+FFFD
    // rather than losing the batch.
    GVariant* text = nullptr;
    if (g_utf8_validate(batch.data(), static_cast<gssize>(batch.size()), nullptr)) {
        text = g_variant_new_string(batch.c_str());
    } else {
        gchar* valid = g_utf8_make_valid(batch.data(), static_cast<gssize>(batch.size()));
        text = g_variant_new_take_string(valid);
    }
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "batch", text);
    GVariant* args = g_variant_ref_sink(g_variant_dict_end(&arguments));
    // The engine calls back once for every call, cancelled or not: the record ends there.
    webkit_web_view_call_async_javascript_function(view, batch_delivery.data(),
                                                   static_cast<gssize>(batch_delivery.size()), args, nullptr, nullptr,
                                                   cancel, &on_batch_run, new BatchRun{std::move(losses)});
    g_variant_unref(args);
}

PageProcess::Step PageProcess::ended(WebKitWebProcessTerminationReason why, Clock::time_point now) {
    // Ended on purpose: nothing loads it again, so nothing is kept for it.
    if (why == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
        left_ = true;
        return Step::leave;
    }
    const char* reason = why == WEBKIT_WEB_PROCESS_CRASHED ? "it crashed" : "it used more memory than it may";
    if (reloaded_ && now - *reloaded_ < again_within) {
        base::logger(area_->logger)
            ->error("{}the page's process ended again ({}): it is not loaded again", area_->prefix, reason);
        left_ = true;
        return Step::leave;
    }
    base::logger(area_->logger)
        ->error("{}the page's process ended ({}): loading the page again", area_->prefix, reason);
    reloaded_ = now;
    left_ = false;
    return Step::reload;
}

bool PageProcess::shown_again() {
    if (!left_) return false;
    base::logger(area_->logger)->info("{}the window is shown again: loading the page again", area_->prefix);
    left_ = false;
    reloaded_.reset();
    return true;
}

}  // namespace oru::desktop
