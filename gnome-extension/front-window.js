// The extension's object, published on the Shell's own session-bus connection, so that what the agent
// reads from org.gnome.Shell comes from the Shell. The agent installs this file followed by the entry
// point that the Shell's version loads (entry.js from GNOME 45 on, entry-legacy.js before), both as
// extension.js; each entry brings the imports that this part uses.

const OBJECT_PATH = '/io/corvane/FrontWindow';
const INTERFACE = `<node>
  <interface name="io.corvane.FrontWindow">
    <method name="GetFrontWindow">
      <arg type="u" name="pid" direction="out"/>
      <arg type="u" name="width" direction="out"/>
      <arg type="u" name="height" direction="out"/>
    </method>
  </interface>
</node>`;

// The focused window's process and size; zeros when no application's window has the focus.
class FrontWindow {
    GetFrontWindow() {
        const window = global.display.focus_window;
        if (!window)
            return [0, 0, 0];
        const type = window.get_window_type();
        if (type === Meta.WindowType.DESKTOP || type === Meta.WindowType.DOCK)
            return [0, 0, 0];
        const rect = window.get_frame_rect();
        return [Math.max(window.get_pid(), 0), rect.width, rect.height];
    }
}

class FrontWindowPublisher {
    enable() {
        this._exported = Gio.DBusExportedObject.wrapJSObject(INTERFACE, new FrontWindow());
        this._exported.export(Gio.DBus.session, OBJECT_PATH);
    }

    disable() {
        this._exported.unexport();
        this._exported = null;
    }
}
