#pragma once
// The page record: the fixed to-do list every request renders.

#include <array>
#include <string_view>

#include "template/value.h"

namespace app {

struct Todo {
    std::string_view Title;
    bool Done = false;
};

struct TodoPageData {
    std::string_view PageTitle;
    const Todo* todos = nullptr;  ///< the items, in display order
    uint32_t todoCount = 0;       ///< length and capacity of the list (no spare capacity)
};

/// Record types of the layout language for the two records, in field order.
extern const tmpl::RecordType kTodoType;
extern const tmpl::RecordType kTodoPageDataType;

/// A page record with the fixed content; its items live in `items`, which must outlive it.
TodoPageData makePageData(std::array<Todo, 3>& items);

/// The record as a value of the layout language. REQUIRES: `page` outlives the value.
inline tmpl::Value pageValue(const TodoPageData& page) {
    return tmpl::Value::record(&kTodoPageDataType, &page);
}

}  // namespace app
