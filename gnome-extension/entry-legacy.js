
// GNOME Shell 3.36 to 44: a script whose init() gives the extension.
const {GLib, Gio, Meta} = imports.gi;

function init() {
    return new FrontWindowPublisher();
}
