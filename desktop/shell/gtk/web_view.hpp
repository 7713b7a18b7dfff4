// The application's web view: the vosketra:// scheme answered from the embedded asset table
// with the policy header, the document-start bridge, the command channel, and the origin and
// navigation checks. Everything here runs on the window's thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/shell/command_table.hpp"
#include "desktop/shell/command_workers.hpp"
#include "desktop/shell/gtk/gtk_host.hpp"

namespace vosketra::shell::gtk {

// Registers the scheme on the default web context (once per process) and builds the view.
// Long commands run on `workers`. `table` and `host` must outlive the view and the workers.
WebKitWebView* create_web_view(const CommandTable& table, GtkShellHost& host,
                               CommandWorkers& workers, bool developer_tools);

// Loads the application's page.
void load_app(WebKitWebView* view);

}  // namespace vosketra::shell::gtk
