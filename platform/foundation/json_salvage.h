#pragma once
// What can be read whole of JSON text that was damaged: cut short, or with
// zeros or other bytes over part of it. A file whose text does not parse is
// not all lost: the members of its object whose values are whole are kept.
//
// A member is taken when its name and value parse whole (Value::parseJson)
// and the value is followed, after white space, by ',' or '}': a value that
// the text ends in may have been cut, and is left. The reading ends at a
// name or value whose quotes or brackets the text ends inside: the text was
// cut there, and what follows is inside that value. After any other broken
// member it goes on at the next quote (past the member's value when its
// quotes and brackets close), so damage costs the members it touches, not
// those after it. Where damage breaks the brackets of a nested value, a
// member inside it can be taken for one of the object's own; a later member
// of a name replaces an earlier one, as in a whole parse. The reading looks
// at the text's bytes at most 16 times over in all, so a damaged file costs
// about what reading it a few times does.
// Decision 117.
#include <string_view>
#include <vector>

#include "platform/foundation/value.h"

namespace platform {

// The whole members of the object the text holds (or began with): an
// object, empty when nothing could be read.
Value salvageJsonObjectMembers(std::string_view text);

// The whole elements of the array that is the value of the object's member
// `key`, read the same way: an element must be followed by ',' or ']', the
// reading ends inside an element the text ends in, and after another broken
// one it goes on after the next ',' or at the next quote or opening bracket,
// so a nested value of a broken element can be taken for an element: callers
// check what they take. Empty when there is no such member or it is not an
// array.
std::vector<Value> salvageJsonArrayMember(std::string_view text, std::string_view key);

}  // namespace platform
