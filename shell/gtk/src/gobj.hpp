// RAII for GObjects: gobj_ptr<T> unrefs on destruction. adopt() takes a
// reference the caller owns (a "transfer full" return); retain() adds one.
#pragma once

#include <glib-object.h>

#include <memory>

namespace shell::gtk {

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};

template <class T>
using gobj_ptr = std::unique_ptr<T, GObjectUnref>;

template <class T>
gobj_ptr<T> adopt(T* p) {
    return gobj_ptr<T>(p);
}
template <class T>
gobj_ptr<T> retain(T* p) {
    if (p) g_object_ref(p);
    return gobj_ptr<T>(p);
}

}  // namespace shell::gtk
