#pragma once
// Hands a batch of events to a view of the program's own page, and tells its loss
// when the page did not take it.

#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "oru/desktop/gtk/batch_losses.hpp"

namespace oru::desktop {

// Hands an event batch (its JSON text, see event_batch) to the page in `view`; a
// batch the page did not take is logged with the lines in `losses` (each followed by
// the engine's error). One that `cancel` called off (its window closed) is not.
void run_event_batch(WebKitWebView* view, const std::string& batch, std::vector<BatchLoss> losses,
                     GCancellable* cancel = nullptr);

}  // namespace oru::desktop
