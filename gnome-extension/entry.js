
// GNOME Shell 45 and later: an ES module.
import GLib from 'gi://GLib';
import Gio from 'gi://Gio';
import Meta from 'gi://Meta';
import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';

export default class FrontWindowExtension extends Extension {
    enable() {
        this._publisher = new FrontWindowPublisher();
        this._publisher.enable();
    }

    disable() {
        this._publisher.disable();
        this._publisher = null;
    }
}
