// What the extension remembers between Place calls: the last position asked for each overlay,
// so that a window that appears (or reappears) after the call still lands there. Plain script
// with no shell imports, so that it can be checked outside the shell.

var LABELS = ['hud', 'pill', 'notification'];

var TITLE_PREFIX = 'quenzar-';

// The overlay label a window title stands for, or null.
var labelOfTitle = function (title) {
    if (typeof title !== 'string' || !title.startsWith(TITLE_PREFIX))
        return null;
    const label = title.slice(TITLE_PREFIX.length);
    return LABELS.includes(label) ? label : null;
};

// True for a 32-bit integer coordinate.
var isCoordinate = function (v) {
    return Number.isInteger(v) && v >= -2147483648 && v <= 2147483647;
};

var OverlayState = class {
    constructor() {
        this._wanted = new Map();
    }

    // Records the position asked for `label`; throws for anything the program never sends.
    remember(label, x, y) {
        if (!LABELS.includes(label))
            throw new Error(`not an overlay label: ${label}`);
        if (!isCoordinate(x) || !isCoordinate(y))
            throw new Error(`not a position: ${x}, ${y}`);
        this._wanted.set(label, { x, y });
    }

    // The remembered position of the window titled `title`, or null.
    wantedFor(title) {
        const label = labelOfTitle(title);
        return label === null ? null : this._wanted.get(label) ?? null;
    }

    clear() {
        this._wanted.clear();
    }
};
