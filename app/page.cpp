/*
 * Describes the two page records to the layout language and fills them with their fixed content.
 * Each field table gives a field's name, a getter and its offset in the struct, and the record
 * types at the end tie a table to its struct's size. The tables must therefore change together
 * with the structs.
 */
#include "app/page.h"

#include <cstddef>

namespace app {
namespace {

using tmpl::FieldKind;
using tmpl::FieldType;
using tmpl::Value;

// Every field lies in place; `get` reads the same place, for the callers that take the call.
constexpr FieldType kTodoFields[] = {
    {"Title", [](const void* r) { return Value::text(static_cast<const Todo*>(r)->Title); }, FieldKind::Text,
     offsetof(Todo, Title)},
    {"Done", [](const void* r) { return Value::boolean(static_cast<const Todo*>(r)->Done); }, FieldKind::Bool,
     offsetof(Todo, Done)},
};

constexpr FieldType kPageFields[] = {
    {"PageTitle", [](const void* r) { return Value::text(static_cast<const TodoPageData*>(r)->PageTitle); },
     FieldKind::Text, offsetof(TodoPageData, PageTitle)},
    {"Todos",
     [](const void* r) {
         const auto* page = static_cast<const TodoPageData*>(r);
         // The count is passed twice, as length and as capacity, because the list has no spare
         // room.
         return Value::list(&kTodoType, page->todos, page->todoCount, page->todoCount);
     },
     FieldKind::List, offsetof(TodoPageData, todos), offsetof(TodoPageData, todoCount), &kTodoType},
};

}  // namespace

const tmpl::RecordType kTodoType{"main.Todo", "[]main.Todo", kTodoFields, sizeof(Todo), false};
const tmpl::RecordType kTodoPageDataType{"main.TodoPageData", "[]main.TodoPageData", kPageFields,
                                         sizeof(TodoPageData), true};

// The record only points into `items`, while the texts are views of string literals, which last as
// long as the program.
TodoPageData makePageData(std::array<Todo, 3>& items) {
    items = {Todo{"Task 1", false}, Todo{"Task 2", true}, Todo{"Task 3", true}};
    return TodoPageData{"My TODO list", items.data(), static_cast<uint32_t>(items.size())};
}

}  // namespace app
