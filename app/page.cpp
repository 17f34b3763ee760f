/*
 * Describes the two page records to the layout language through tables of field names and getters,
 * and builds the fixed page.
 */
#include "app/page.h"

namespace app {
namespace {

using tmpl::FieldType;
using tmpl::Value;

constexpr FieldType kTodoFields[] = {
    {"Title", [](const void* r) { return Value::text(static_cast<const Todo*>(r)->Title); }},
    {"Done", [](const void* r) { return Value::boolean(static_cast<const Todo*>(r)->Done); }},
};

constexpr FieldType kPageFields[] = {
    {"PageTitle", [](const void* r) { return Value::text(static_cast<const TodoPageData*>(r)->PageTitle); }},
    {"Todos",
     [](const void* r) {
         const auto* page = static_cast<const TodoPageData*>(r);
         // Only the address of kTodoType is needed here, so its definition can follow below.
         return Value::list(&kTodoType, page->todos, page->todoCount, page->todoCount);
     }},
};

}  // namespace

const tmpl::RecordType kTodoType{"main.Todo", "[]main.Todo", kTodoFields, sizeof(Todo), false};
const tmpl::RecordType kTodoPageDataType{"main.TodoPageData", "[]main.TodoPageData", kPageFields,
                                         sizeof(TodoPageData), true};

TodoPageData makePageData(std::array<Todo, 3>& items) {
    items = {Todo{"Task 1", false}, Todo{"Task 2", true}, Todo{"Task 3", true}};
    // The titles view string literals, so `items` is the only caller storage the record points
    // into.
    return TodoPageData{"My TODO list", items.data(), static_cast<uint32_t>(items.size())};
}

}  // namespace app
