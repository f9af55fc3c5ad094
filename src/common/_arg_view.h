// One way for a binding unit to look at an array argument: the binding
// layer's dimension check, then the row-major data, the extents and the
// argument's name for the messages the unit raises itself. An argument the
// binding layer could not convert faithfully (too large to copy; for an
// integer argument, values the element type does not hold; for any other,
// text, None or a dtype that holds no numbers) arrives as a stand-in of the
// caller's shape, and the view refuses it by name.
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

#include <pybind11/gil_safe_call_once.h>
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
    not_integral, // (integer argument) a value, or a dtype, that is no integer
    out_of_range, // (integer argument) an integer the element type does not hold
    not_numeric,  // (float, complex or bool argument) text, None, or a dtype that holds no numbers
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

template <class T>
constexpr bool is_integer_arg = std::is_integral_v<T> && std::is_signed_v<T>;

// Whether a dtype kind holds numbers the cast reads as they are: bool,
// signed, unsigned, float, complex. Text, dates, durations and records do
// not, whatever NumPy's cast would make of them.
inline bool numeric_kind(char kind) {
    return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'c';
}

// Whether x is an integer of T: NaN, infinities and fractions are no
// integers; an integer outside T's range is out of range.
template <class T, class R>
Held integer_value(R x) {
    if (std::isinf(x) || !(std::trunc(x) == x))
        return Held::not_integral;
    constexpr R lo = static_cast<R>(std::numeric_limits<T>::min()); // -2^(bits-1), exact
    return x >= lo && x < -lo ? Held::no : Held::out_of_range;
}

// The first value in C order that is no integer of T, by its reason.
template <class T, class R>
Held real_values(const pybind11::array &a) {
    const pybind11::array_t<R, pybind11::array::c_style | pybind11::array::forcecast> v(a);
    const R *p = v.data();
    for (pybind11::ssize_t i = 0; i < v.size(); ++i) {
        const Held why = integer_value<T>(p[i]);
        if (why != Held::no)
            return why;
    }
    return Held::no;
}

template <class T, class R>
Held complex_values(const pybind11::array &a) {
    using C = std::complex<R>;
    const pybind11::array_t<C, pybind11::array::c_style | pybind11::array::forcecast> v(a);
    const C *p = v.data();
    for (pybind11::ssize_t i = 0; i < v.size(); ++i) {
        const Held why = p[i].imag() != 0 ? Held::not_integral : integer_value<T>(p[i].real());
        if (why != Held::no)
            return why;
    }
    return Held::no;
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
// width) values T holds. Bool and narrower integer sources always fit;
// object arrays are read element by element (object_integers); any other
// kind is refused whatever it holds, empty or not.
template <class T>
Held integer_values(const pybind11::array &a) {
    const pybind11::dtype dt = a.dtype();
    const pybind11::ssize_t bytes = dt.itemsize();
    const pybind11::ssize_t width = static_cast<pybind11::ssize_t>(sizeof(T));
    switch (dt.kind()) {
    case 'b':
    case 'O':
        return Held::no;
    case 'f':
        return bytes > 8 ? real_values<T, long double>(a) : real_values<T, double>(a);
    case 'c':
        return bytes > 16 ? complex_values<T, long double>(a) : complex_values<T, double>(a);
    case 'i':
        return bytes <= width || signed_values_fit<T>(a) ? Held::no : Held::out_of_range;
    case 'u':
        return bytes < width || unsigned_values_fit<T>(a) ? Held::no : Held::out_of_range;
    default:
        // NumPy would parse "3" as 3, and read a date, a duration or a
        // record's field as its count: a label is a number.
        return Held::not_integral;
    }
}

template <class T>
Held real_integer(double x, T &out) {
    const Held why = integer_value<T>(x);
    if (why == Held::no)
        out = static_cast<T>(x);
    return why;
}

// One NumPy scalar (a 0-d array) as an integer of T, checked as an array of
// its kind is; a complex one is read by its real part once the imaginary
// part is known to be 0.
template <class T>
Held scalar_integer(const pybind11::array &v, T &out) {
    const char kind = v.dtype().kind();
    if (!numeric_kind(kind))
        return Held::not_integral;
    const Held why = integer_values<T>(v);
    if (why != Held::no)
        return why;
    const pybind11::array real = kind == 'c' ? pybind11::array(v.attr("real")) : v;
    out = pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast>(real).data()[0];
    return Held::no;
}

// NumPy's scalar types (np.generic), for elements of object arrays.
inline bool is_numpy_scalar(pybind11::handle x) {
    PYBIND11_CONSTINIT static pybind11::gil_safe_call_once_and_store<pybind11::object> generic;
    const pybind11::object &type =
        generic
            .call_once_and_store_result(
                [] { return pybind11::object(pybind11::module_::import("numpy").attr("generic")); })
            .get_stored();
    const int is = PyObject_IsInstance(x.ptr(), type.ptr());
    if (is < 0)
        throw pybind11::error_already_set();
    return is != 0;
}

// One element of an object array as an integer of T: a Python int (or any
// object whose __index__ answers) by its exact value, a Python float or
// complex, a NumPy scalar or a 0-d array as an array of its kind; anything
// else (a string, None, a sequence, any other object) is no integer, judged
// by its type without being read. Only a TypeError from __index__ says "no
// integer"; any other exception of the element's is the caller's to see.
template <class T>
Held object_integer(pybind11::handle x, T &out) {
    PyObject *p = x.ptr();
    if (PyFloat_Check(p))
        return real_integer(PyFloat_AS_DOUBLE(p), out);
    if (PyComplex_Check(p)) // read from the object itself: no __complex__ runs
        return PyComplex_ImagAsDouble(p) != 0 ? Held::not_integral
                                              : real_integer(PyComplex_RealAsDouble(p), out);
    if (PyIndex_Check(p)) {
        const auto i = pybind11::reinterpret_steal<pybind11::object>(PyNumber_Index(p));
        if (i) {
            int overflow = 0;
            const long long value = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
            if (overflow != 0 || value < std::numeric_limits<T>::min() ||
                value > std::numeric_limits<T>::max())
                return Held::out_of_range;
            out = static_cast<T>(value);
            return Held::no;
        }
        if (!PyErr_ExceptionMatches(PyExc_TypeError))
            throw pybind11::error_already_set();
        PyErr_Clear(); // a 0-d float array has an __index__ that raises
    }
    if (pybind11::array::check_(x)) {
        const auto v = pybind11::reinterpret_borrow<pybind11::array>(x);
        return v.ndim() == 0 ? scalar_integer<T>(v, out) : Held::not_integral;
    }
    if (is_numpy_scalar(x)) {
        const pybind11::array v = pybind11::array::ensure(x);
        return v ? scalar_integer<T>(v, out) : Held::not_integral;
    }
    return Held::not_integral;
}

// Whether an element of an object array is a number for a float, complex or
// bool argument: NumPy's cast would read None as NaN, "0.3" as 0.3 and any
// non-empty string as True. Sequences are refused by their type, unread;
// other objects are left to the cast.
inline bool object_number(pybind11::handle x) {
    PyObject *p = x.ptr();
    if (PyFloat_Check(p) || PyLong_Check(p) || PyComplex_Check(p))
        return true;
    if (p == Py_None || PyUnicode_Check(p) || PyBytes_Check(p) || PyByteArray_Check(p))
        return false;
    if (pybind11::array::check_(x)) {
        const auto v = pybind11::reinterpret_borrow<pybind11::array>(x);
        return v.ndim() == 0 && numeric_kind(v.dtype().kind());
    }
    if (is_numpy_scalar(x))
        return numeric_kind(pybind11::dtype(x.attr("dtype")).kind());
    return !PySequence_Check(p);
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

// After a failed conversion: a TypeError or ValueError (NumPy's "cannot
// convert") is cleared, and the call reports incompatible arguments; any
// other exception, an element's own KeyboardInterrupt or a warning raised
// as an error, is the caller's to see.
inline void clear_conversion_error() {
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
        throw pybind11::error_already_set();
    PyErr_Clear();
}

// The caller's argument as an array as NumPy reads it, or null where it
// cannot (clear_conversion_error).
inline pybind11::array as_array(pybind11::handle src) {
    auto a = pybind11::reinterpret_steal<pybind11::array>(
        pybind11::detail::npy_api::get().PyArray_FromAny_(src.ptr(), nullptr, 0, 0,
                                                          pybind11::detail::npy_api::NPY_ARRAY_ENSUREARRAY_, nullptr));
    if (!a)
        clear_conversion_error();
    return a;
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

// A row-major array of T in the shape of `source`, or too large.
template <class T>
Held allocate_like(const pybind11::array &source, typename arg_array<T>::base_array &out,
                   std::string &detail) {
    return or_too_large(detail, [&] {
        out = typename arg_array<T>::base_array(
            std::vector<pybind11::ssize_t>(source.shape(), source.shape() + source.ndim()));
        return Held::no;
    });
}

// An object array as a row-major array of T, element by element in C order,
// or the reason the first element that is no integer of T gives. Only the
// allocation counts as too large: an element's own MemoryError is its own.
template <class T>
Held object_integers(const pybind11::array &source, typename arg_array<T>::base_array &out,
                     std::string &detail) {
    typename arg_array<T>::base_array conv;
    const Held room = allocate_like<T>(source, conv, detail);
    if (room != Held::no)
        return room;
    T *dst = conv.mutable_data();
    const pybind11::ssize_t size = conv.size();
    pybind11::ssize_t n = 0;
    for (const pybind11::handle x : source.attr("flat")) {
        if (n == size)
            break;
        const Held why = object_integer<T>(x, dst[n++]);
        if (why != Held::no)
            return why;
    }
    if (n != size)
        return Held::not_integral;
    out = std::move(conv);
    return Held::no;
}

// Whether every element of an object array is a number (object_number). The
// row-major copy is tried first, so that a view too large to copy is refused
// as such instead of being walked.
template <class T>
Held object_numbers(const pybind11::array &source, std::string &detail) {
    typename arg_array<T>::base_array probe;
    const Held room = allocate_like<T>(source, probe, detail);
    if (room != Held::no)
        return room;
    for (const pybind11::handle x : source.attr("flat"))
        if (!object_number(x))
            return Held::not_numeric;
    return Held::no;
}

// Why `source` cannot be converted to T before trying: a copy larger than
// the address space; for an integer T, values the cast would change; for
// any other T, a dtype or an object element that holds no number. Reading
// the values may itself need a copy, whose failed allocation counts as too
// large.
template <class T>
Held precheck(const pybind11::array &source, std::string &detail) {
    if (source.size() > std::numeric_limits<pybind11::ssize_t>::max() /
                            static_cast<pybind11::ssize_t>(sizeof(T))) {
        detail = "its size in bytes exceeds the address space";
        return Held::too_large;
    }
    if constexpr (is_integer_arg<T>) {
        return or_too_large(detail, [&] { return integer_values<T>(source); });
    } else {
        const char kind = source.dtype().kind();
        if (kind == 'O')
            return object_numbers<T>(source, detail);
        return numeric_kind(kind) ? Held::no : Held::not_numeric;
    }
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
    case Held::not_numeric:
        throw pybind11::value_error(std::string(name) + " must hold numbers");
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
        const array source = accel::as_array(src);
        std::string detail;
        object real_part; // what an integral complex table converts from
        if (source) {
            accel::Held why = accel::precheck<T>(source, detail);
            // An object array for an integer argument, which NumPy would
            // cast by int() (0.999 -> 0, "3" -> 3), is read element by element.
            base_array objects;
            bool from_objects = false;
            if constexpr (accel::is_integer_arg<T>) {
                const char kind = source.dtype().kind();
                from_objects = why == accel::Held::no && kind == 'O';
                if (from_objects)
                    why = accel::object_integers<T>(source, objects, detail);
                else if (why == accel::Held::no && kind == 'c')
                    real_part = source.attr("real"); // no ComplexWarning: the imaginary parts are 0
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
        auto converted = reinterpret_steal<base_array>(type::convert(real_part ? real_part : src));
        if (!converted) {
            // An object array's copy was allocated before (object_numbers):
            // a MemoryError now is an element's own.
            if (source && source.dtype().kind() != 'O' && accel::take_memory_error(detail)) {
                value = type(accel::stand_in<T>(source), accel::Held::too_large, std::move(detail));
                return true;
            }
            accel::clear_conversion_error();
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
