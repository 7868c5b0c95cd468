// A weak reference to a GObject, for closures, timers and tasks that can
// outlive the widget they act on.
#pragma once

#include <glib-object.h>

namespace vorna::ui {

template <class T>
class WeakRef {
  public:
    explicit WeakRef(T* object) { g_weak_ref_init(&ref_, object); }
    WeakRef(const WeakRef& other) {
        gpointer target = g_weak_ref_get(const_cast<GWeakRef*>(&other.ref_));
        g_weak_ref_init(&ref_, target);
        if (target != nullptr) g_object_unref(target);
    }
    WeakRef& operator=(const WeakRef&) = delete;
    ~WeakRef() { g_weak_ref_clear(&ref_); }

    // A strong reference the caller drops, or null once the object is gone.
    T* get() const { return static_cast<T*>(g_weak_ref_get(const_cast<GWeakRef*>(&ref_))); }

  private:
    GWeakRef ref_;
};

}  // namespace vorna::ui
