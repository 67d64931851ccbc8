// The in-memory form of a JSON document that the system holds without
// interpreting it: payloads, control responses, store values.
//
// Boost.JSON's value fits the contract: objects keep their members in insertion
// order, setting a key again (insert_or_assign / operator[]) replaces the value
// in place, and unsigned 64-bit, signed 64-bit and double numbers stay apart.
// Never build one with boost::json::parse where duplicate keys matter: read it
// through json::Reader (reader.hpp), which applies the system's rules.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

namespace json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;
using String = boost::json::string;

}  // namespace json
