// The library element creation tools. One part per concern: element (the
// properties and pinout of open library elements, which the general tools'
// edit shares), create (the creation frame with symbol_create,
// component_create, device_create and library_element_save) and package
// (package_create); libcreate.cpp lists their tools in order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctx.hpp"
#include "sexpr.hpp"
#include "tools/libcreate/element.hpp"
#include "tools/mod.hpp"
#include "util.hpp"

namespace tools::libcreate {

// Appends the creation tools ("register" is a keyword).
void register_(std::vector<Tool>& tools);

// library, name ("<label> name"), description, keywords, categories, keep_open.
Props common_props(const char* label);

// The common arguments' types, checked before a tool makes its first call so
// that a refusal never follows a saved element.
util::Result<void> check_common(const util::Json& args);

// A newly opened element editor: closed again when dropped unless `keep` is
// set, so that an element never saved leaves nothing behind.
class NewEditor {
 public:
  NewEditor(ctx::Ctx& c, util::Json reply) : c_(&c), reply_(std::move(reply)) {}
  NewEditor(NewEditor&& o) noexcept : c_(o.c_), reply_(std::move(o.reply_)), keep_(o.keep_) { o.c_ = nullptr; }
  NewEditor& operator=(NewEditor&&) = delete;
  NewEditor(const NewEditor&) = delete;
  ~NewEditor();

  ctx::Ctx& ctx() const { return *c_; }
  // The create method's answer; its "obj" is the editor handle.
  const util::Json& reply() const { return reply_; }
  util::Json obj() const;
  void keep(bool k) { keep_ = k; }

 private:
  ctx::Ctx* c_;
  util::Json reply_;
  bool keep_ = false;
};

// Opens a new element of `kind` in the target library and sets description,
// keywords and categories.
util::Result<NewEditor> create(ctx::Ctx& c, const util::Json& args, std::string_view kind);

// Adds items in one edit request (one undo step in the application). `extra`
// is one more text parameter of the edit (the footprint or variant it targets).
util::Result<void> add_items(ctx::Ctx& c, const util::Json& reply, std::string_view kind,
                             const std::optional<std::pair<std::string, std::string>>& extra,
                             const std::vector<sexpr::S>& items);
// The same with the list of items already in its MessagePack form.
util::Result<void> add_items(ctx::Ctx& c, const util::Json& reply, std::string_view kind,
                             const std::optional<std::pair<std::string, std::string>>& extra, util::Mp items);

// Checks, saves, waits for the workspace and closes the editor unless
// keep_open; adds check, editor_open, name, path, saved and uuid to `result`.
util::Result<Out> finish(NewEditor editor, const util::Json& args, util::Json result);

// (polygon <uuid> (layer ..) (width ..) (fill false) (grab_area false) <vertices>)
sexpr::S polygon(std::string_view layer, const util::Path& vertices, double width);
// A footprint text centred on the vertical axis at height y.
sexpr::S stroke_text(std::string_view layer, std::string_view value, std::string_view align, double y);

// Tool handlers.
util::Result<Out> symbol_create(ctx::Ctx& c, const util::Json& args);
util::Result<Out> package_create(ctx::Ctx& c, const util::Json& args);
util::Result<Out> component_create(ctx::Ctx& c, const util::Json& args);
util::Result<Out> device_create(ctx::Ctx& c, const util::Json& args);
util::Result<Out> save(ctx::Ctx& c, const util::Json& args);

}  // namespace tools::libcreate
