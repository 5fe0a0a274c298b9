#pragma once

#include <glib-object.h>

#include <utility>

namespace vessa::framework::gtk {

// Owns one reference to a GObject and drops it when it goes; an error path that returns early
// cannot leak the object.
template <typename T>
class GObjectRef {
 public:
  GObjectRef() = default;
  // Takes over a reference the caller owns (a `*_new` result).
  static GObjectRef adopt(T* object) { return GObjectRef(object); }
  // Takes a reference of its own to an object someone else holds (a signal's argument).
  static GObjectRef retain(T* object) {
    return GObjectRef(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
  }
  ~GObjectRef() { reset(); }
  GObjectRef(GObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectRef& operator=(GObjectRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference to the caller, who must adopt it again: how a reference crosses to the
  // GTK thread inside a task that may be dropped unrun (dropping then leaks it rather than
  // releasing it off that thread).
  [[nodiscard]] T* release() { return std::exchange(object_, nullptr); }
  void reset() {
    if (T* object = std::exchange(object_, nullptr)) g_object_unref(object);
  }

 private:
  explicit GObjectRef(T* object) : object_(object) {}
  T* object_ = nullptr;
};

// One signal handler, disconnected when this goes unless its instance went first (the handler
// then went with it). The instance is watched through a weak pointer, so a widget GTK destroys
// on its own leaves nothing to disconnect.
class SignalConnection {
 public:
  SignalConnection() = default;
  SignalConnection(gpointer instance, const char* signal, GCallback handler, gpointer data)
      : instance_(instance), id_(g_signal_connect(instance, signal, handler, data)) {
    g_object_add_weak_pointer(G_OBJECT(instance_), &instance_);
  }
  ~SignalConnection() { disconnect(); }
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;

  void disconnect() {
    if (!instance_) return;
    g_object_remove_weak_pointer(G_OBJECT(instance_), &instance_);
    g_signal_handler_disconnect(instance_, id_);
    instance_ = nullptr;
  }

 private:
  gpointer instance_ = nullptr;
  gulong id_ = 0;
};

// Connects a handler for as long as `instance` lives: nothing disconnects it, and it goes with
// the instance. `data` is the handler's and is not owned.
inline gulong connect_for_life(gpointer instance, const char* signal, GCallback handler,
                               gpointer data) {
  return g_signal_connect(instance, signal, handler, data);
}

// The same with data the connection owns: `data` is deleted when the connection goes with its
// instance.
template <typename Data>
gulong connect_for_life_owning(gpointer instance, const char* signal, GCallback handler,
                               Data* data) {
  return g_signal_connect_data(
      instance, signal, handler, data,
      [](gpointer owned, GClosure*) { delete static_cast<Data*>(owned); },
      static_cast<GConnectFlags>(0));
}

}  // namespace vessa::framework::gtk
