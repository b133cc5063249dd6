/*
 * Builds a modal GTK message dialog from the given texts, runs it until it is answered and reduces
 * the response to yes or no.
 */
#include "platform/gtk/dialog.h"

#include <gtk/gtk.h>

namespace ondrel::platform::gtk {

bool run_confirm_dialog(const ConfirmDialog& dialog) {
  GtkMessageType type = dialog.kind == DialogKind::warning ? GTK_MESSAGE_WARNING
                        : dialog.kind == DialogKind::error ? GTK_MESSAGE_ERROR
                                                           : GTK_MESSAGE_INFO;
  // The message goes through "%s" so that a percent sign in it is shown as text.
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(d), dialog.title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(d), dialog.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(d), dialog.confirm_label.c_str(), GTK_RESPONSE_ACCEPT);
  // As with the system alert this stands in for, Return chooses the confirming button and
  // Escape dismisses.
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
  gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  // Other main loop sources keep running during this call, so callers can be re-entered.
  gint response = gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  // Closing the window or pressing Escape gives a different response, and so counts as no.
  return response == GTK_RESPONSE_ACCEPT;
}

}  // namespace ondrel::platform::gtk
