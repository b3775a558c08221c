/* Quenzar overlays: owns com.quenzar.desktop.Overlays on the session bus while enabled and moves
 * the window titled "quenzar-<label>" to the position that Place asks for, in the shell's global
 * layout coordinates. A window that is not there yet is moved when it appears. GNOME Shell 43
 * and 44 (legacy module format). */
const { Gio } = imports.gi;
const ExtensionUtils = imports.misc.extensionUtils;

const Me = ExtensionUtils.getCurrentExtension();
const State = Me.imports['overlay-state'];

const BUS_NAME = 'com.quenzar.desktop.Overlays';
const OBJECT_PATH = '/com/quenzar/desktop/Overlays';
const INTERFACE_XML = `
<node>
  <interface name="com.quenzar.desktop.Overlays1">
    <method name="Place">
      <arg type="s" direction="in" name="label"/>
      <arg type="i" direction="in" name="x"/>
      <arg type="i" direction="in" name="y"/>
    </method>
  </interface>
</node>`;

class OverlayPlacer {
    constructor() {
        this._state = new State.OverlayState();
        this._exported = null;
        this._ownerId = 0;
        this._createdId = 0;
        // Signals connected on windows while enabled; all of them go with disable().
        this._windowSignals = new Map();
    }

    enable() {
        this._exported = Gio.DBusExportedObject.wrapJSObject(INTERFACE_XML, this);
        this._exported.export(Gio.DBus.session, OBJECT_PATH);
        this._ownerId = Gio.bus_own_name_on_connection(Gio.DBus.session, BUS_NAME,
            Gio.BusNameOwnerFlags.NONE, null, null);
        this._createdId = global.display.connect('window-created',
            (_display, window) => this._onWindowCreated(window));
    }

    disable() {
        if (this._createdId)
            global.display.disconnect(this._createdId);
        this._createdId = 0;
        for (const window of [...this._windowSignals.keys()])
            this._forget(window);
        if (this._ownerId)
            Gio.bus_unown_name(this._ownerId);
        this._ownerId = 0;
        if (this._exported)
            this._exported.unexport();
        this._exported = null;
        this._state.clear();
    }

    // D-Bus method: an error reply when the overlay's window does not exist (yet).
    Place(label, x, y) {
        this._state.remember(label, x, y);
        const window = this._findWindow(`${State.TITLE_PREFIX}${label}`);
        if (!window)
            throw new Error(`no window titled ${State.TITLE_PREFIX}${label}`);
        this._move(window, x, y);
    }

    _findWindow(title) {
        for (const actor of global.get_window_actors()) {
            const window = actor.get_meta_window();
            if (window && window.get_title() === title)
                return window;
        }
        return null;
    }

    _move(window, x, y) {
        if (!window.is_above())
            window.make_above();
        window.move_frame(false, x, y);
    }

    // The title is set before the window is shown, but may arrive just after creation.
    _onWindowCreated(window) {
        const apply = () => {
            const wanted = this._state.wantedFor(window.get_title());
            if (wanted)
                this._move(window, wanted.x, wanted.y);
        };
        apply();
        this._windowSignals.set(window, [
            window.connect('notify::title', apply),
            window.connect('unmanaged', () => this._forget(window)),
        ]);
    }

    _forget(window) {
        for (const id of this._windowSignals.get(window) ?? [])
            window.disconnect(id);
        this._windowSignals.delete(window);
    }
}

function init() {
    return new OverlayPlacer();
}
