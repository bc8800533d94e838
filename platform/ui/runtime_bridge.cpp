/*
 * Keeps the shared runtime as an application global; readers get null until one is set, and
 * no_runtime_error supplies the failure to report then.
 */
#include "ui/runtime_bridge.h"

namespace olva::ui {

void set_runtime(App& app, std::shared_ptr<base::async::Runtime> runtime) {
  app.set_global(RuntimeHandle{std::move(runtime)});
}

std::shared_ptr<base::async::Runtime> runtime_of(App& app) {
  auto* handle = app.try_global<RuntimeHandle>();
  return handle ? handle->runtime : nullptr;
}

base::Error no_runtime_error() {
  return base::Error(base::ErrorKind::unavailable, "no runtime has been handed to the UI");
}

}  // namespace olva::ui
