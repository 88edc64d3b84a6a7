#include "oru/desktop/gtk/batch_runner.hpp"

#include <memory>
#include <utility>

#include "oru/base/guard.hpp"
#include "oru/base/log.hpp"
#include "oru/desktop/event_queue.hpp"

namespace oru::desktop {

namespace {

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

}  // namespace oru::desktop
