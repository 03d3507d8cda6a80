// The extension's object, published on the Shell's own session-bus connection, so that what the agent
// hears from org.gnome.Shell comes from the Shell: the focused window on request, and a signal whenever
// the focus moves. The agent installs this file followed by the entry point that the Shell's version
// loads (entry.js from GNOME 45 on, entry-legacy.js before), both as extension.js; each entry brings the
// imports that this part uses.

const OBJECT_PATH = '/io/corvane/FrontWindow';
const INTERFACE = `<node>
  <interface name="io.corvane.FrontWindow">
    <method name="GetFrontWindow">
      <arg type="u" name="pid" direction="out"/>
      <arg type="u" name="width" direction="out"/>
      <arg type="u" name="height" direction="out"/>
    </method>
    <signal name="FrontWindowChanged">
      <arg type="u" name="pid"/>
      <arg type="u" name="width"/>
      <arg type="u" name="height"/>
    </signal>
  </interface>
</node>`;

// The focused window's process and size; zeros when no application's window has the focus.
function frontWindow() {
    const window = global.display.focus_window;
    if (!window)
        return [0, 0, 0];
    const type = window.get_window_type();
    if (type === Meta.WindowType.DESKTOP || type === Meta.WindowType.DOCK)
        return [0, 0, 0];
    const rect = window.get_frame_rect();
    return [Math.max(window.get_pid(), 0), rect.width, rect.height];
}

// While it is disabled (the lock screen disables extensions) no application is in front.
class FrontWindowPublisher {
    enable() {
        this._exported = Gio.DBusExportedObject.wrapJSObject(INTERFACE, {GetFrontWindow: frontWindow});
        this._exported.export(Gio.DBus.session, OBJECT_PATH);
        this._focusChanged = global.display.connect('notify::focus-window', () => this._announce(frontWindow()));
        this._announce(frontWindow());
    }

    disable() {
        global.display.disconnect(this._focusChanged);
        this._announce([0, 0, 0]);
        this._exported.unexport();
        this._exported = null;
    }

    _announce(front) {
        this._exported.emit_signal('FrontWindowChanged', new GLib.Variant('(uuu)', front));
    }
}
