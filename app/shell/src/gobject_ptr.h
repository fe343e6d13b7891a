// RAII owners for GLib and GObject references.
//
// GObjectPtr<T> holds one strong reference to a GObject and drops it with g_object_unref when it
// goes; GCharPtr holds a string GLib allocated and frees it with g_free. A holder adopts the
// reference it is given (it never adds one), so give it what a "_new" or "transfer full" call
// returned, and release() it where the reference is handed on.
//
// Thread rules: a holder is as safe as the object it holds; GTK and WebKit objects are dropped on
// the main thread only, like every other use of them.
#pragma once

#include <glib-object.h>

#include <memory>

namespace shell {

struct GObjectUnref {
  void operator()(void* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

}  // namespace shell
