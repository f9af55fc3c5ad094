// One way for a binding unit to look at an array argument: the binding
// layer's dimension check, then the row-major data, the extents and the
// argument's name for the messages the unit raises itself. An argument the
// binding layer could not convert faithfully (too large to copy; for an
// integer argument, values the element type does not hold) arrives as a
// stand-in of the caller's shape, and the view refuses it by name.
// Header-only, so both modules may include it without sharing code at run
// time.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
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

// Why the binding layer held an argument back instead of converting it.
enum class Held : unsigned char {
    no,
    too_large,    // the row-major copy of the element type could not be allocated
    not_integral, // a float or complex value that is no integer of the element type
    out_of_range, // an integer value the element type does not hold
};

// An array argument, converted by the binding layer to row-major T (a copy
// when the caller's array is not that already). Unlike pybind11's array_t
// caster, which turns a failed conversion into "incompatible function
// arguments", the caster below keeps the reason and a stand-in of the
// caller's shape, so that arg_view (or check_converted) refuses the argument
// by name after its dimension check. The stand-in is one element seen
// through zero strides: nothing may read it, so every array argument goes
// through one of the two before its data is touched.
template <class T>
class arg_array : public pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast> {
public:
    using base_array = pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast>;

    arg_array() = default;
    explicit arg_array(base_array converted) : base_array(std::move(converted)) {}
    arg_array(base_array stand_in, Held why, std::string detail)
        : base_array(std::move(stand_in)), held_(why), detail_(std::move(detail)) {}

    Held held() const { return held_; }
    // NumPy's own words for a failed allocation, else empty.
    const std::string &detail() const { return detail_; }

    // array_t's conversion: a new reference, or null with the Python error set.
    static PyObject *convert(pybind11::handle src) { return base_array::raw_array_t(src.ptr()); }

private:
    Held held_ = Held::no;
    std::string detail_;
};

// An integer argument (index maps, labels, codes): the binding layer would
// cast any numeric array to T without a word (0.5 -> 0, an int64 300 -> int8
// 44, a uint64 2**64 - 1 -> int64 -1); here only values T holds pass.
template <class T>
using int_array = arg_array<T>;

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

// Integer sources, read in 64 bits (a copy only when narrower or strided).
template <class T>
bool signed_values_fit(const pybind11::array &a) {
    const pybind11::array_t<std::int64_t, pybind11::array::c_style | pybind11::array::forcecast> v(a);
    const std::int64_t *p = v.data();
    for (pybind11::ssize_t i = 0; i < v.size(); ++i)
        if (p[i] < std::numeric_limits<T>::min() || p[i] > std::numeric_limits<T>::max())
            return false;
    return true;
}

template <class T>
bool unsigned_values_fit(const pybind11::array &a) {
    const pybind11::array_t<std::uint64_t, pybind11::array::c_style | pybind11::array::forcecast> v(a);
    const std::uint64_t *p = v.data();
    for (pybind11::ssize_t i = 0; i < v.size(); ++i)
        if (p[i] > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return false;
    return true;
}

// What the cast to the integer type T would change: float and complex
// sources (long double ones looked at in their own precision) must hold
// integers of T's range, integer sources wider than T (or unsigned of its
// width) values T holds. Bool and narrower integer sources always fit.
template <class T>
Held integer_values(const pybind11::array &a) {
    const pybind11::dtype dt = a.dtype();
    const pybind11::ssize_t bytes = dt.itemsize();
    const pybind11::ssize_t width = static_cast<pybind11::ssize_t>(sizeof(T));
    switch (dt.kind()) {
    case 'f':
        return (bytes > 8 ? real_values_fit<T, long double>(a) : real_values_fit<T, double>(a))
                   ? Held::no
                   : Held::not_integral;
    case 'c':
        return (bytes > 16 ? complex_values_fit<T, long double>(a)
                           : complex_values_fit<T, double>(a))
                   ? Held::no
                   : Held::not_integral;
    case 'i':
        return bytes <= width || signed_values_fit<T>(a) ? Held::no : Held::out_of_range;
    case 'u':
        return bytes < width || unsigned_values_fit<T>(a) ? Held::no : Held::out_of_range;
    case 'U':
    case 'S':
        // NumPy would parse "3" as 3; a label is a number, not text.
        return a.size() == 0 ? Held::no : Held::not_integral;
    default:
        return Held::no; // bool, and object arrays: object_integers reads those
    }
}

// One NumPy scalar (a 0-d array) as an integer of T, checked as an array of
// its kind is; a complex one is read by its real part once the imaginary
// part is known to be 0.
template <class T>
Held scalar_integer(const pybind11::array &v, T &out) {
    const char kind = v.dtype().kind();
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f' && kind != 'c')
        return Held::not_integral;
    const Held why = integer_values<T>(v);
    if (why != Held::no)
        return why;
    const pybind11::array real = kind == 'c' ? pybind11::array(v.attr("real")) : v;
    out = pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast>(real).data()[0];
    return Held::no;
}

// One element of an object array as an integer of T: a Python int (or any
// object whose __index__ answers) by its exact value; anything else as
// NumPy reads it, a float or complex scalar then checked as arrays of its
// kind are (a string, None or a sequence is no integer).
template <class T>
Held object_integer(pybind11::handle x, T &out) {
    PyObject *p = x.ptr();
    pybind11::object i;
    if (PyLong_Check(p) || (!PyFloat_Check(p) && !PyComplex_Check(p) && PyIndex_Check(p))) {
        i = pybind11::reinterpret_steal<pybind11::object>(PyNumber_Index(p));
        if (!i)
            PyErr_Clear(); // a 0-d float array has an __index__ that raises
    }
    if (i) {
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
        if (overflow != 0 || value < std::numeric_limits<T>::min() ||
            value > std::numeric_limits<T>::max())
            return Held::out_of_range;
        out = static_cast<T>(value);
        return Held::no;
    }
    const pybind11::array v = pybind11::array::ensure(x);
    if (!v) {
        PyErr_Clear();
        return Held::not_integral;
    }
    return v.ndim() == 0 ? scalar_integer<T>(v, out) : Held::not_integral;
}

// Whether the pending Python error is a MemoryError; if so it is taken (and
// cleared) into `detail`, any other error is left set.
inline bool take_memory_error(std::string &detail) {
    if (!PyErr_ExceptionMatches(PyExc_MemoryError))
        return false;
    pybind11::error_already_set e;
    detail = pybind11::str(e.value());
    return true;
}

// One element of T seen in the caller's shape through zero strides.
template <class T>
typename arg_array<T>::base_array stand_in(const pybind11::array &source) {
    using base_array = typename arg_array<T>::base_array;
    base_array one(pybind11::ssize_t(1));
    one.mutable_data()[0] = T{};
    std::vector<pybind11::ssize_t> shape(source.shape(), source.shape() + source.ndim());
    std::vector<pybind11::ssize_t> strides(shape.size(), 0);
    return base_array(std::move(shape), std::move(strides), one.data(), one);
}

// An object array as a row-major array of T, element by element in C order,
// or the reason the first element that is no integer of T gives.
template <class T>
Held object_integers(const pybind11::array &source, typename arg_array<T>::base_array &out) {
    using base_array = typename arg_array<T>::base_array;
    base_array conv(std::vector<pybind11::ssize_t>(source.shape(), source.shape() + source.ndim()));
    T *dst = conv.mutable_data();
    pybind11::ssize_t n = 0;
    for (const pybind11::handle x : source.attr("flat")) {
        const Held why = object_integer<T>(x, dst[n++]);
        if (why != Held::no)
            return why;
    }
    out = std::move(conv);
    return Held::no;
}

// reason(), with a failed allocation inside it (of a copy made to read the
// values, or of the converted array) held back as too large.
template <class F>
Held or_too_large(std::string &detail, F &&reason) {
    try {
        return reason();
    } catch (pybind11::error_already_set &e) {
        if (!e.matches(PyExc_MemoryError))
            throw;
        detail = pybind11::str(e.value());
        return Held::too_large;
    }
}

// Why `source` cannot be converted to T before trying: a copy larger than
// the address space, or (integer T) values the cast would change. Reading
// the values may itself need a copy, whose failed allocation counts as too
// large.
template <class T>
Held precheck(const pybind11::array &source, std::string &detail) {
    if (source.size() > std::numeric_limits<pybind11::ssize_t>::max() /
                            static_cast<pybind11::ssize_t>(sizeof(T))) {
        detail = "its size in bytes exceeds the address space";
        return Held::too_large;
    }
    if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
        return or_too_large(detail, [&] { return integer_values<T>(source); });
    return Held::no;
}

// The refusal the binding layer held back for `a`, raised by the argument's
// name: MemoryError for a copy that could not be made, ValueError for
// integer values the element type does not hold. For arguments read without
// arg_view; arg_view makes the same check after its dimension check.
template <class T>
void check_converted(const arg_array<T> &a, const char *name) {
    switch (a.held()) {
    case Held::no:
        return;
    case Held::too_large: {
        std::string msg = std::string(name) + " is too large to convert";
        if (!a.detail().empty())
            msg += ": " + a.detail();
        PyErr_SetString(PyExc_MemoryError, msg.c_str());
        throw pybind11::error_already_set();
    }
    case Held::not_integral:
        throw pybind11::value_error(std::string(name) + " must hold integer values");
    case Held::out_of_range:
        throw pybind11::value_error(std::string(name) + " values must fit in int" +
                                    std::to_string(8 * sizeof(T)));
    }
}

// arg_view of an argument the binding layer may have held back: the same
// dimension check first.
template <int N, class T>
ArgView<T, N> arg_view(const arg_array<T> &a, const char *name) {
    const ArgView<T, N> v = arg_view<N>(static_cast<const typename arg_array<T>::base_array &>(a), name);
    check_converted(a, name);
    return v;
}

} // namespace accel

namespace pybind11::detail {

// Converts as array_t's caster does (no conversion in the no-convert pass
// unless the array already qualifies). A conversion that would change
// values of an integer argument, or whose copy cannot be allocated, loads a
// stand-in marked with the reason instead of failing the overload.
template <class T>
struct pyobject_caster<accel::arg_array<T>> {
    using type = accel::arg_array<T>;
    using base_array = typename type::base_array;

    bool load(handle src, bool convert) {
        // NumPy would read None as a 0-d object array, or as NaN.
        if (src.is_none() || (!convert && !base_array::check_(src)))
            return false;
        const array source = array::ensure(src);
        std::string detail;
        if (source) {
            accel::Held why = accel::precheck<T>(source, detail);
            // An object array for an integer argument, which NumPy would
            // cast by int() (0.999 -> 0, "3" -> 3), is read element by element.
            base_array objects;
            bool from_objects = false;
            if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
                from_objects = why == accel::Held::no && source.dtype().kind() == 'O';
                if (from_objects)
                    why = accel::or_too_large(
                        detail, [&] { return accel::object_integers<T>(source, objects); });
            }
            if (why != accel::Held::no) {
                value = type(accel::stand_in<T>(source), why, std::move(detail));
                return true;
            }
            if (from_objects) {
                value = type(std::move(objects));
                return true;
            }
        }
        auto converted = reinterpret_steal<base_array>(type::convert(src));
        if (!converted) {
            if (source && accel::take_memory_error(detail)) {
                value = type(accel::stand_in<T>(source), accel::Held::too_large, std::move(detail));
                return true;
            }
            PyErr_Clear();
            return false;
        }
        value = type(std::move(converted));
        return true;
    }

    static handle cast(const handle &src, return_value_policy /* policy */, handle /* parent */) {
        return src.inc_ref();
    }
    PYBIND11_TYPE_CASTER(type, handle_type_name<base_array>::name);
};

} // namespace pybind11::detail
