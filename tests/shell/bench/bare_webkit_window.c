/* The baseline of the shell benchmark: a bare WebKitGTK 4.1 window showing the
 * built pages from a folder through a custom scheme, shown once the page has
 * loaded.   usage: bare_webkit_window <pages folder> */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char* folder;

static void serve(WebKitURISchemeRequest* request, gpointer data) {
    (void)data;
    const char* path = webkit_uri_scheme_request_get_path(request);
    /* Skipping the leading slash makes the path relative to the folder: "/assets/a.js" is read
       from assets/a.js. A null path or a bare "/" gives index.html. */
    char* file = g_build_filename(folder, path && path[1] ? path + 1 : "index.html", NULL);
    gchar* body = NULL;
    gsize size = 0;
    GError* error = NULL;
    if (!g_file_get_contents(file, &body, &size, &error)) {
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        g_free(file);
        return;
    }
    const char* type = g_str_has_suffix(file, ".js") ? "text/javascript"
                       : g_str_has_suffix(file, ".css") ? "text/css"
                       : g_str_has_suffix(file, ".svg") ? "image/svg+xml"
                       : g_str_has_suffix(file, ".woff2") ? "font/woff2" : "text/html";
    /* The stream owns body from here and frees it with g_free when its last reference goes, so
       only file is freed below. The request keeps its own reference while it reads, which is why
       ours can be dropped at once. */
    GInputStream* stream = g_memory_input_stream_new_from_data(body, (gssize)size, g_free);
    webkit_uri_scheme_request_finish(request, stream, (gint64)size, type);
    g_object_unref(stream);
    g_free(file);
}

static void loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer window) {
    (void)view;
    /* The signal also fires for the earlier stages of a load, so the window stays hidden until the
       last one. */
    if (event == WEBKIT_LOAD_FINISHED) gtk_widget_show_all(GTK_WIDGET(window));
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc < 2) return 2;
    /* Borrowed from argv, which lives as long as the process. It has to be set before the load
       below, because serve reads it for each request. */
    folder = argv[1];
    /* A view made by webkit_web_view_new uses the default context, so the scheme is registered on
       this one, before the first load asks for it. */
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "bare", serve, NULL, NULL);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 760);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(loaded), window);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://app/index.html");
    gtk_main();
    return 0;
}
