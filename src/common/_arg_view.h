// One way for a binding unit to look at an array argument: the binding
// layer's dimension check, then the row-major data, the extents and the
// argument's name for the messages the unit raises itself; for an integer
// argument (int_array) also the refusal of float values that are no
// integers. Header-only, so both modules may include it without sharing
// code at run time.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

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

// An integer array argument (index maps, labels). The binding layer casts
// any numeric array to T on the way in and so would truncate a float table
// without a word (0.5 -> 0); the caster below also looks at the caller's own
// values, and arg_view refuses the argument by name unless every one of them
// is an integer T can hold. Integer and bool sources convert as they always
// did.
template <class T>
class int_array : public pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast> {
    static_assert(std::is_integral_v<T> && std::is_signed_v<T>, "a signed integer element type");

public:
    using base_array = pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast>;

    int_array() = default;
    int_array(base_array converted, bool integral)
        : base_array(std::move(converted)), integral_(integral) {}

    // False when a float or complex source held a value the cast would
    // have changed.
    bool integral() const { return integral_; }

private:
    bool integral_ = true;
};

// Whether x is an integer in T's range; NaN and infinities are not.
template <class T, class R>
bool fits_integer(R x) {
    constexpr R lo = static_cast<R>(std::numeric_limits<T>::min()); // -2^(bits-1), exact
    return x >= lo && x < -lo && std::trunc(x) == x;
}

template <class T, class R>
bool real_values_fit(const pybind11::array &a) {
    const pybind11::array_t<R, pybind11::array::c_style | pybind11::array::forcecast> v(a);
    const R *p = v.data();
    for (pybind11::ssize_t i = 0; i < v.size(); ++i)
        if (!fits_integer<T>(p[i]))
            return false;
    return true;
}

template <class T, class R>
bool complex_values_fit(const pybind11::array &a) {
    using C = std::complex<R>;
    const pybind11::array_t<C, pybind11::array::c_style | pybind11::array::forcecast> v(a);
    const C *p = v.data();
    for (pybind11::ssize_t i = 0; i < v.size(); ++i)
        if (p[i].imag() != 0 || !fits_integer<T>(p[i].real()))
            return false;
    return true;
}

// Only float and complex sources lose anything in the cast to T (beyond
// what an integer source of a wider type always did); long double ones are
// looked at in their own precision.
template <class T>
bool holds_integers(const pybind11::array &a) {
    const pybind11::dtype dt = a.dtype();
    if (dt.kind() == 'f')
        return dt.itemsize() > 8 ? real_values_fit<T, long double>(a)
                                 : real_values_fit<T, double>(a);
    if (dt.kind() == 'c')
        return dt.itemsize() > 16 ? complex_values_fit<T, long double>(a)
                                  : complex_values_fit<T, double>(a);
    return true;
}

// The one refusal of values the cast would have changed; arg_view makes it
// for every integer argument it views.
template <class T>
void check_integral(const int_array<T> &a, const char *name) {
    if (!a.integral())
        throw pybind11::value_error(std::string(name) + " must hold integer values");
}

// arg_view of an integer argument: the same dimension check first.
template <int N, class T>
ArgView<T, N> arg_view(const int_array<T> &a, const char *name) {
    const ArgView<T, N> v = arg_view<N>(static_cast<const typename int_array<T>::base_array &>(a), name);
    check_integral(a, name);
    return v;
}

} // namespace accel

namespace pybind11::detail {

// Converts as array_t does when the cast keeps every value. Otherwise the
// value is a zero table of the source's shape, marked for refusal: the
// dimension check still sees the caller's ndim, and no value is cast (NumPy
// would warn about NaN or a value out of range first).
template <class T>
struct pyobject_caster<accel::int_array<T>> {
    using type = accel::int_array<T>;
    using base_array = typename type::base_array;

    bool load(handle src, bool convert) {
        if (!convert && !base_array::check_(src))
            return false;
        const array source = array::ensure(src);
        if (source && !accel::holds_integers<T>(source)) {
            base_array zeros(std::vector<ssize_t>(source.shape(), source.shape() + source.ndim()));
            std::fill_n(zeros.mutable_data(), zeros.size(), T(0));
            value = type(std::move(zeros), false);
            return true;
        }
        base_array converted = base_array::ensure(src);
        if (!converted)
            return false;
        value = type(std::move(converted), true);
        return true;
    }

    static handle cast(const handle &src, return_value_policy /* policy */, handle /* parent */) {
        return src.inc_ref();
    }
    PYBIND11_TYPE_CASTER(type, handle_type_name<base_array>::name);
};

} // namespace pybind11::detail
