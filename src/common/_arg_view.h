// One way for a binding unit to look at an array argument: the binding
// layer's dimension check, then the row-major data, the extents and the
// argument's name for the messages the unit raises itself. Header-only, so
// both modules may include it without sharing code at run time.
#pragma once

#include <cstddef>

#include <pybind11/numpy.h>

namespace accel {

// A value-initialised view (null data, zero extents) stands for an optional
// argument the call does not take.
template <class T, int N>
struct ArgView {
    static_assert(N >= 1, "a view has at least one dimension");

    const T *data;
    pybind11::ssize_t extents[N];
    const char *name;

    pybind11::ssize_t shape(int d) const { return extents[d]; }
    std::size_t extent(int d) const { return static_cast<std::size_t>(extents[d]); }

    // Element access, for the checks made before any computing.
    const T &operator()(pybind11::ssize_t i) const {
        static_assert(N == 1, "element access of a one-dimensional view");
        return data[i];
    }
};

// Raises the binding layer's own ValueError ("array has incorrect number of
// dimensions: <k>; expected <N>") when `a` is not N-dimensional. Only arrays
// the binding layer has made contiguous qualify: the view assumes row-major.
template <int N, class T, int Flags>
ArgView<T, N> arg_view(const pybind11::array_t<T, Flags> &a, const char *name) {
    static_assert((Flags & pybind11::array::c_style) != 0, "a view needs a row-major array");
    a.template unchecked<N>();
    ArgView<T, N> v{a.data(), {}, name};
    for (int d = 0; d < N; ++d)
        v.extents[d] = a.shape(d);
    return v;
}

} // namespace accel
