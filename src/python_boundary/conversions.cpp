/*
 * Hands the result of each CPython constructor straight to a PyRef, so a null from a failed call
 * becomes an empty PyRef with the exception still set. Text going the other way is encoded
 * strictly first and lossily only when that fails.
 */
#include "conversions.hpp"

#include "utf8_lossy.hpp"

namespace tarvel {

PyRef int_from(std::uint64_t value) { return PyRef(PyLong_FromUnsignedLongLong(value)); }

PyRef int_from(unsigned __int128 value) {
    if (value <= UINT64_MAX) return int_from(static_cast<std::uint64_t>(value));
    // Larger values go through decimal text, built from the lowest digit up by inserting in front:
    // 2^64 yields 6, then 16, and ends as 18446744073709551616.
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    return PyRef(PyLong_FromString(digits.c_str(), nullptr, 10));
}

PyRef int_or_none(const std::optional<std::uint64_t>& value) {
    return value ? int_from(*value) : PyRef::borrowed(Py_None);
}

PyRef bool_from(bool value) { return PyRef(PyBool_FromLong(value)); }

PyRef bytes_from(std::string_view bytes) {
    return PyRef(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

PyRef str_from_utf8(std::string_view text) {
    return PyRef(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyRef str_from_file_text(std::string_view text) {
    return PyRef(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape"));
}

std::string str_to_utf8_lossy(PyObject* text) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size)) {
        return std::string(utf8, static_cast<std::size_t>(size));
    }
    // A lone surrogate makes the strict encoding fail. The second try writes it as three bytes
    // that are not valid UTF-8 (U+D800 as ED A0 80), left for utf8_lossy to replace.
    PyErr_Clear();
    PyRef bytes(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
    if (!bytes) {
        PyErr_Clear();
        return std::string();
    }
    return utf8_lossy(std::string_view(PyBytes_AS_STRING(bytes.get()),
                                       static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()))));
}

std::optional<std::string> object_str(PyObject* object) {
    PyRef text(PyObject_Str(object));
    if (!text) return std::nullopt;
    return str_to_utf8_lossy(text.get());
}

}  // namespace tarvel
