#include <gtest/gtest.h>

#include <vector>

#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/web_view.h"

namespace brindlewick {
namespace {

// A destroyed view must take with it every widget it parented, the ones it
// keeps out of its list of children too: the app makes a view at each
// opening after a release and runs all day.
TEST(WebViewRelease, NothingTheViewParentedOutlivesIt) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display (the test runs under xvfb-run)";
  // Ephemeral: nothing written under the home; no page loaded, so no web
  // process either.
  const auto context = adopt(webkit_web_context_new_ephemeral());
  GtkWidget* window = gtk_offscreen_window_new();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Shown, as the panel's page is, so that its pieces are realized as well.
  gtk_widget_show_all(window);

  int alive = 0;
  const auto watch = [&alive](gpointer object) {
    ++alive;
    g_object_weak_ref(G_OBJECT(object), [](gpointer count, GObject*) { --*static_cast<int*>(count); }, &alive);
  };
  watch(view);
  std::vector<GtkWidget*> inside;
  gtk_container_forall(
      GTK_CONTAINER(view),
      [](GtkWidget* child, gpointer found) { static_cast<std::vector<GtkWidget*>*>(found)->push_back(child); },
      &inside);
  for (GtkWidget* child : inside) watch(child);

  destroy_web_view(view);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(alive, 0) << inside.size() << " widget(s) inside the view";
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace brindlewick
