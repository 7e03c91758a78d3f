// The menu bars of the windows: one per window built from the shared `MenuBar`, check items kept in step across
// windows, the standard items' shortcuts and actions, and the views of them that tests read.

#include <algorithm>
#include <iterator>

#include "shell/gtk/shell_impl.hpp"

namespace morvane::shell::gtk {

namespace {

// Turns the stored `MenuBar` into GTK widgets for each window and routes their signals back to the
// application. `set_bar` swaps the bar, observes its check items and has `install_bar` rebuild
// every window; each item's signal carries an `ItemAction` from which the handlers find the shell
// and what to do. A check mark's state lives in its `CheckItem`, and `sync_check` copies it to the
// widgets on the main thread. `menu_view`, `press_accelerator` and `open_about` post their work to
// that thread and wait, so they give up at once when called on it.
struct StandardShortcut {
  guint key;
  GdkModifierType modifiers;
  // Window shortcuts are bound; edit shortcuts are only shown, because the web view handles those keys
  // itself and the page's own key handlers must still see them.
  bool bound;
};

// Nullopt means the item gets no shortcut at all, neither bound nor shown.
std::optional<StandardShortcut> shortcut_of(StandardItem item) {
  switch (item) {
  case StandardItem::quit:
    return StandardShortcut{GDK_KEY_q, GDK_CONTROL_MASK, true};
  case StandardItem::close_window:
    return StandardShortcut{GDK_KEY_w, GDK_CONTROL_MASK, true};
  case StandardItem::minimize:
    return StandardShortcut{GDK_KEY_m, GDK_CONTROL_MASK, true};
  case StandardItem::undo:
    return StandardShortcut{GDK_KEY_z, GDK_CONTROL_MASK, false};
  case StandardItem::redo:
    // Shift is given as a modifier beside the lower-case key. Or-ing two C enum values yields an
    // integer in C++, hence the cast back.
    return StandardShortcut{GDK_KEY_z, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK), false};
  case StandardItem::cut:
    return StandardShortcut{GDK_KEY_x, GDK_CONTROL_MASK, false};
  case StandardItem::copy:
    return StandardShortcut{GDK_KEY_c, GDK_CONTROL_MASK, false};
  case StandardItem::paste:
    return StandardShortcut{GDK_KEY_v, GDK_CONTROL_MASK, false};
  case StandardItem::select_all:
    return StandardShortcut{GDK_KEY_a, GDK_CONTROL_MASK, false};
  case StandardItem::zoom_in:
    return StandardShortcut{GDK_KEY_equal, GDK_CONTROL_MASK, true};
  case StandardItem::zoom_out:
    return StandardShortcut{GDK_KEY_minus, GDK_CONTROL_MASK, true};
  case StandardItem::zoom_reset:
    return StandardShortcut{GDK_KEY_0, GDK_CONTROL_MASK, true};
  case StandardItem::about:
    return std::nullopt;
  }
  return std::nullopt;
}

// The zoom levels Zoom In and Zoom Out step through, as browsers offer them.
constexpr double kZoomLevels[] = {0.5, 0.67, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};

// The next level up (`step` 1) or down (-1) from `level`; the ends stay where they are.
double next_zoom(double level, int step) {
  // The 0.001 margin absorbs rounding: a level read back as 1.0999999 counts as 1.1, so stepping
  // up gives 1.25 and not 1.1 again. A level between steps goes to its neighbour: 1.05 goes up to
  // 1.1 and down to 1.0.
  if (step > 0) {
    for (double candidate : kZoomLevels)
      if (candidate > level + 0.001)
        return candidate;
    // The maximum keeps a level already above the table, say 4.0, from dropping to 3.0 on Zoom In.
    return std::max(level, kZoomLevels[std::size(kZoomLevels) - 1]);
  }
  // Scanned from the largest down, so the first level below the current one is also the nearest.
  for (auto it = std::rbegin(kZoomLevels); it != std::rend(kZoomLevels); ++it)
    if (*it < level - 0.001)
      return *it;
  // Mirrors the upper end: 0.5 stays 0.5, and a level of 0.3 is not raised by Zoom Out.
  return std::min(level, kZoomLevels[0]);
}

// Null for items that are not editing commands; `on_standard` relies on that to do nothing for
// them.
const char* editing_command(StandardItem item) {
  switch (item) {
  case StandardItem::undo:
    return WEBKIT_EDITING_COMMAND_UNDO;
  case StandardItem::redo:
    return WEBKIT_EDITING_COMMAND_REDO;
  case StandardItem::cut:
    return WEBKIT_EDITING_COMMAND_CUT;
  case StandardItem::copy:
    return WEBKIT_EDITING_COMMAND_COPY;
  case StandardItem::paste:
    return WEBKIT_EDITING_COMMAND_PASTE;
  case StandardItem::select_all:
    return WEBKIT_EDITING_COMMAND_SELECT_ALL;
  default:
    return nullptr;
  }
}

} // namespace

// Builds the window's bar from scratch, so it serves both a first bar and a replacement. The
// window's `box` and `accel` must be set before the call. Without a stored bar the window ends up
// with none.
void GtkShell::Impl::install_bar(Window& window) {
  if (window.menubar) {
    // Destroying the bar also drops its items' signal connections, and with them the `ItemAction`
    // each one owns.
    gtk_widget_destroy(window.menubar);
    window.menubar = nullptr;
  }
  // These entries hold raw pointers to the widgets just destroyed, so they must go before
  // `sync_check` next walks them, even when no new bar follows.
  window.checks.clear();
  if (!bar)
    return;
  auto application = app();
  std::string product = application ? application->info().product_name : std::string();
  GtkWidget* menubar = gtk_menu_bar_new();
  // Only windows other than "main" can get the panel menus, and only when there are some; with an
  // empty panel list every window shows the main menus.
  const auto& menus = window.label != "main" && !bar->panel_menus.empty() ? bar->panel_menus : bar->menus;
  for (const auto& menu : menus) {
    GtkWidget* top = gtk_menu_item_new_with_label(menu.title.c_str());
    GtkWidget* submenu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(submenu), window.accel);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), submenu);
    gtk_menu_shell_append(GTK_MENU_SHELL(menubar), top);
    for (auto& entry : menu.items) {
      GtkWidget* widget = nullptr;
      if (std::holds_alternative<Separator>(entry)) {
        widget = gtk_separator_menu_item_new();
      } else if (auto* standard = std::get_if<StandardItem>(&entry)) {
        widget = gtk_menu_item_new_with_label(standard_item_title(*standard, product).c_str());
        if (auto shortcut = shortcut_of(*standard)) {
          if (shortcut->bound) {
            gtk_widget_add_accelerator(widget, "activate", window.accel, shortcut->key, shortcut->modifiers,
                                       GTK_ACCEL_VISIBLE);
          } else {
            // The cast holds because `gtk_menu_item_new_with_label` creates a `GtkAccelLabel` as
            // the item's child.
            gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(widget))), shortcut->key,
                                      shortcut->modifiers);
          }
        }
        // The connection owns this object and frees it through `free_action`. It holds the shell
        // weakly, so a menu does not keep it alive, and the window by label, so the handler looks
        // it up afresh on activation.
        auto* action = new ItemAction{weak_from_this(), window.label, *standard, std::nullopt, {}};
        g_signal_connect_data(widget, "activate", G_CALLBACK(&Impl::on_standard), action, &Impl::free_action,
                              GConnectFlags(0));
      } else if (auto* own = std::get_if<ActionItem>(&entry)) {
        widget = gtk_menu_item_new_with_label(own->title.c_str());
        guint key = 0;
        GdkModifierType modifiers{};
        if (!own->accelerator.empty())
          gtk_accelerator_parse(own->accelerator.c_str(), &key, &modifiers);
        // The key is still 0 when the accelerator is empty or GTK cannot parse it; the item then
        // works by click only.
        if (key != 0)
          gtk_widget_add_accelerator(widget, "activate", window.accel, key, modifiers, GTK_ACCEL_VISIBLE);
        // `StandardItem::about` only fills the field here: `on_action` reads nothing but the shell
        // and `action_id`.
        auto* action = new ItemAction{weak_from_this(), window.label, StandardItem::about, std::nullopt, own->id};
        g_signal_connect_data(widget, "activate", G_CALLBACK(&Impl::on_action), action, &Impl::free_action,
                              GConnectFlags(0));
      } else {
        const auto& item = std::get<CheckItem>(entry);
        widget = gtk_check_menu_item_new_with_label(item.title().c_str());
        // Set before the handler is connected: otherwise an initially checked item would emit
        // "toggled" and be reported as a menu event while the bar is being built.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked());
        gtk_widget_set_sensitive(widget, item.enabled());
        auto* action = new ItemAction{weak_from_this(), window.label, StandardItem::about, item, {}};
        gulong handler = g_signal_connect_data(widget, "toggled", G_CALLBACK(&Impl::on_check_toggled), action,
                                               &Impl::free_action, GConnectFlags(0));
        // The handler id is kept so that `sync_check` can block exactly this connection.
        window.checks.push_back(CheckWidget{item, GTK_CHECK_MENU_ITEM(widget), handler});
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(submenu), widget);
    }
  }
  window.menubar = menubar;
  gtk_box_pack_start(window.box, menubar, FALSE, FALSE, 0);
  // GTK 3 widgets start hidden, so the whole tree has to be shown.
  gtk_widget_show_all(menubar);
}

void GtkShell::Impl::set_bar(const MenuBar& next) {
  // The old items are released before `bar` is overwritten, since afterwards there would be no
  // list of what this shell observes. `check_items` returns copies, so this relies on copies of a
  // `CheckItem` sharing one state.
  if (bar) {
    for (auto& item : check_items(*bar))
      item.unobserve(this);
  }
  bar = next;
  std::weak_ptr<Impl> weak = weak_from_this();
  for (auto& item : check_items(*bar)) {
    // A mark set from any thread reaches every window's widget on the main thread.
    item.observe(this, [weak, item] {
      // The shell is locked twice because it may go away between the change and the moment the
      // main loop runs the posted work.
      if (auto self = weak.lock())
        self->post([weak, item] {
          if (auto self = weak.lock())
            self->sync_check(item);
        });
    });
  }
  // Comes last because `install_bar` reads the new `bar`.
  for (auto& [label, window] : windows)
    install_bar(*window);
}

// Collects from the main and the panel menus alike, in menu order; an item placed in both is
// returned twice.
std::vector<CheckItem> GtkShell::Impl::check_items(const MenuBar& menus) {
  std::vector<CheckItem> items;
  for (const auto* list : {&menus.menus, &menus.panel_menus})
    for (const auto& menu : *list)
      for (const auto& entry : menu.items)
        if (const auto* item = std::get_if<CheckItem>(&entry))
          items.push_back(*item);
  return items;
}

// Main thread only, as it walks `windows` and touches widgets. The state is read from the item
// when this runs, so several quick changes all settle on the latest value.
void GtkShell::Impl::sync_check(const CheckItem& item) {
  bool checked = item.checked();
  bool enabled = item.enabled();
  for (auto& [label, window] : windows) {
    for (auto& check : window->checks) {
      if (!(check.item == item))
        continue;
      // `gtk_check_menu_item_set_active` emits "toggled" when the mark changes. Unblocked, that
      // would run `on_check_toggled` and report a click the user never made, once for each window
      // updated.
      g_signal_handler_block(check.widget, check.handler);
      gtk_check_menu_item_set_active(check.widget, checked);
      gtk_widget_set_sensitive(GTK_WIDGET(check.widget), enabled);
      g_signal_handler_unblock(check.widget, check.handler);
    }
  }
}

void GtkShell::Impl::on_check_toggled(GtkCheckMenuItem* widget, gpointer data) {
  auto* action = static_cast<ItemAction*>(data);
  auto self = action->impl.lock();
  if (!self || !action->check)
    return;
  // GTK has already flipped the widget when "toggled" arrives, so this reads the new state. It is
  // stored before the event is reported, so whoever handles the event sees the new mark; the other
  // windows follow through the observer set in `set_bar`.
  action->check->set_checked(gtk_check_menu_item_get_active(widget));
  if (auto application = self->app())
    application->report_menu_event(action->check->id());
}

// The event carries only the item's id, not the window it was chosen in.
void GtkShell::Impl::on_action(GtkMenuItem*, gpointer data) {
  auto* action = static_cast<ItemAction*>(data);
  auto self = action->impl.lock();
  if (!self)
    return;
  if (auto application = self->app())
    application->report_menu_event(action->action_id);
}

void GtkShell::Impl::on_standard(GtkMenuItem*, gpointer data) {
  auto* action = static_cast<ItemAction*>(data);
  auto self = action->impl.lock();
  if (!self)
    return;
  auto application = self->app();
  // The window may be gone by now, in which case nothing is done, even for items such as Quit that
  // do not need it.
  Window* window = self->find(action->label);
  if (!application || !window)
    return;
  switch (action->standard) {
  case StandardItem::about:
    show_about(window->window, application->info().product_name, application->info().version,
               self->options.assets ? self->options.assets("icon.svg") : find_ui_asset("icon.svg"));
    return;
  case StandardItem::zoom_in:
  case StandardItem::zoom_out:
    // Steps from the view's current level, so each window zooms on its own: from 1.0, Zoom In
    // gives 1.1 and Zoom Out 0.9.
    webkit_web_view_set_zoom_level(window->view, next_zoom(webkit_web_view_get_zoom_level(window->view),
                                                           action->standard == StandardItem::zoom_in ? 1 : -1));
    return;
  case StandardItem::zoom_reset:
    webkit_web_view_set_zoom_level(window->view, 1.0);
    return;
  case StandardItem::quit:
    application->exit(0);
    return;
  case StandardItem::minimize:
    gtk_window_iconify(window->window);
    return;
  case StandardItem::close_window:
    // Asks for the close as the title bar's button would, so a delete-event handler still runs and
    // can refuse it.
    gtk_window_close(window->window);
    return;
  default:
    // Reached when an edit item is chosen from the menu; its keys are not bound here and go to the
    // web view directly.
    if (const char* command = editing_command(action->standard)) {
      webkit_web_view_execute_editing_command(window->view, command);
    }
    return;
  }
}

// Runs on the calling thread without a hop, so that must be the main thread, which alone may use
// `bar` and `windows`.
void GtkShell::set_menu_bar(const MenuBar& bar) {
  impl_->set_bar(bar);
}

std::optional<std::vector<MenuView>> GtkShell::menu_view(const std::string& label) {
  // Waiting here would block the very loop that has to run the work, until the 30 seconds ran out.
  if (impl_->on_main_thread())
    return std::nullopt;
  std::weak_ptr<Impl> weak = impl_;
  auto view = impl_->on_main_and_wait<std::optional<std::vector<MenuView>>>(
      [weak, label](OneShotSender<std::optional<std::vector<MenuView>>> answer) {
        auto self = weak.lock();
        Impl::Window* window = self ? self->find(label) : nullptr;
        if (!window || !window->menubar) {
          answer.send(std::nullopt);
          return;
        }
        std::vector<MenuView> menus;
        // GTK returns a new list whose elements stay owned by the container: the list is freed
        // below, the widgets are not.
        GList* tops = gtk_container_get_children(GTK_CONTAINER(window->menubar));
        for (GList* top = tops; top; top = top->next) {
          MenuView menu;
          menu.title = gtk_menu_item_get_label(GTK_MENU_ITEM(top->data));
          GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(top->data));
          GList* items = submenu ? gtk_container_get_children(GTK_CONTAINER(submenu)) : nullptr;
          for (GList* entry = items; entry; entry = entry->next) {
            MenuItemView item;
            auto* widget = GTK_WIDGET(entry->data);
            if (GTK_IS_SEPARATOR_MENU_ITEM(widget)) {
              item.kind = MenuItemView::Kind::separator;
            } else {
              item.kind = GTK_IS_CHECK_MENU_ITEM(widget) ? MenuItemView::Kind::check : MenuItemView::Kind::standard;
              item.title = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
              if (item.kind == MenuItemView::Kind::check) {
                item.checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
              }
              // A shortcut shown only (the web view handles the keys) is the label's; a bound one is the group's.
              guint key = 0;
              GdkModifierType modifiers{};
              if (auto* label = gtk_bin_get_child(GTK_BIN(widget)); label && GTK_IS_ACCEL_LABEL(label))
                gtk_accel_label_get_accel(GTK_ACCEL_LABEL(label), &key, &modifiers);
              // Consulted only while the label gave no key. Each closure leads to its accelerator
              // group, where the entry with that same closure holds the key.
              GList* closures = gtk_widget_list_accel_closures(widget);
              for (GList* entry = closures; entry && key == 0; entry = entry->next) {
                auto* closure = static_cast<GClosure*>(entry->data);
                GtkAccelGroup* group = gtk_accel_group_from_accel_closure(closure);
                auto same = [](GtkAccelKey*, GClosure* candidate, gpointer wanted) -> gboolean {
                  return candidate == wanted;
                };
                if (GtkAccelKey* bound = group ? gtk_accel_group_find(group, same, closure) : nullptr) {
                  key = bound->accel_key;
                  modifiers = bound->accel_mods;
                }
              }
              g_list_free(closures);
              if (key != 0) {
                gchar* name = gtk_accelerator_name(key, modifiers);
                item.accelerator = name;
                g_free(name);
              }
              item.enabled = gtk_widget_get_sensitive(widget);
            }
            menu.items.push_back(std::move(item));
          }
          g_list_free(items);
          menus.push_back(std::move(menu));
        }
        g_list_free(tops);
        answer.send(std::move(menus));
      },
      std::chrono::seconds(30));
  // The outer optional is empty when no answer came in time, the inner one when the window or its
  // bar is missing; callers see nullopt for both.
  return view.value_or(std::nullopt);
}

bool GtkShell::press_accelerator(const std::string& label, const std::string& accelerator) {
  if (impl_->on_main_thread())
    return false;
  std::weak_ptr<Impl> weak = impl_;
  auto pressed = impl_->on_main_and_wait<bool>(
      [weak, label, accelerator](OneShotSender<bool> answer) {
        auto self = weak.lock();
        Impl::Window* window = self ? self->find(label) : nullptr;
        guint key = 0;
        GdkModifierType modifiers{};
        gtk_accelerator_parse(accelerator.c_str(), &key, &modifiers);
        // False for a missing window, an unparsable accelerator or a key nothing is bound to. Edit
        // shortcuts that are only shown, such as Ctrl+C, are not in the group and so do not count.
        answer.send(window && key != 0 && gtk_accel_groups_activate(G_OBJECT(window->window), key, modifiers));
      },
      std::chrono::seconds(30));
  return pressed.value_or(false);
}

std::optional<GtkShell::AboutBox> GtkShell::open_about(const std::string& label) {
  if (impl_->on_main_thread())
    return std::nullopt;
  std::weak_ptr<Impl> weak = impl_;
  auto seen = impl_->on_main_and_wait<std::optional<AboutBox>>(
      [weak, label](OneShotSender<std::optional<AboutBox>> answer) {
        auto self = weak.lock();
        Impl::Window* window = self ? self->find(label) : nullptr;
        GtkMenuItem* about = nullptr;
        GList* tops = window && window->menubar ? gtk_container_get_children(GTK_CONTAINER(window->menubar)) : nullptr;
        for (GList* top = tops; top && !about; top = top->next) {
          GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(top->data));
          GList* items = submenu ? gtk_container_get_children(GTK_CONTAINER(submenu)) : nullptr;
          for (GList* entry = items; entry && !about; entry = entry->next) {
            const char* title =
                GTK_IS_SEPARATOR_MENU_ITEM(entry->data) ? nullptr : gtk_menu_item_get_label(GTK_MENU_ITEM(entry->data));
            // Matched by title, so this depends on the About item's label starting with "About";
            // the first such item in menu order wins. Separators are skipped, having no title.
            if (title && std::string_view(title).starts_with("About"))
              about = GTK_MENU_ITEM(entry->data);
          }
          g_list_free(items);
        }
        g_list_free(tops);
        if (!about) {
          answer.send(std::nullopt);
          return;
        }
        // Activation runs `on_standard` before it returns, so the box has been requested by the
        // time `close_about_box` reads and closes it.
        gtk_menu_item_activate(about);
        answer.send(close_about_box());
      },
      std::chrono::seconds(30));
  return seen.value_or(std::nullopt);
}

} // namespace morvane::shell::gtk
