// The element's face: its wake from the session thread, its pace, its X
// resources and its drawing.
#include "npface.h"

#include "npbrowser.h"
#include "npfacetext.h"
#include "npxlib.h"
#include "sys_clock.h"
#include "sys_fd.h"
#include "sys_list.h"
#include "text.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// Every instance, newest first. Main thread only.
NpvyrInstance *faces;

// The wake without the browser's thread-async call: an eventfd that the
// session threads write and an Xt input on the main thread reads. Made with
// the first window, closed with the last instance.
std::atomic<int> wakefd{-1};
// Means something only while wakefd holds a descriptor. Only the main thread touches it, so unlike
// wakefd it need not be atomic.
XtInputId wakeinput;

// A colour not made yet.
constexpr int32_t NO_COLOR = -2;

// Fonts looked for in order; the server's own "fixed" is always there.
constexpr const char *BIG_FONTS[] = {
    "-misc-fixed-bold-r-normal--18-*-*-*-*-*-iso10646-1",
    "-*-fixed-bold-r-normal--18-*",
    "fixed",
};
constexpr const char *SMALL_FONTS[] = {
    "-misc-fixed-medium-r-normal--13-*-*-*-*-*-iso10646-1",
    "fixed",
};

// Space between the bar and the texts.
constexpr int TEXT_GAP = 10;

// Picks the wake route for both RegisterWakeInput and NPFace_Wake, so the two must keep asking the
// same question: an eventfd is made only where the wake would write to it.
bool HasAsyncCall()
{
    // The call came with the 0.19 table.
    return NPVYR_BROWSER_HAS(pluginthreadasynccall) && (browserfuncs->version & 0xff) >= 19;
}

// Main thread: every face a wake was queued for is due.
void WakeAll()
{
    // The flag is cleared before the redraw, so a status change that comes during the drawing
    // queues a fresh wake instead of being lost. One callback serves every due face; a later one
    // may find nothing left to do.
    for (NpvyrInstance *face = faces; face; face = face->next)
        if (face->wakequeued.exchange(0))
            NPFace_Redraw(face);
}

// Takes no instance: walking the list instead means a call delivered after its instance was freed
// touches no dead record.
void AsyncWake(void *) noexcept
{
    WakeAll();
}

void InputWake(XtPointer, int *fd, XtInputId *) noexcept
{
    uint64_t count;
    // Reading resets the eventfd's counter, so several writes collapse into one wake. Left unread,
    // the descriptor would stay readable and Xt would call again at once.
    ssize_t ignored = read(*fd, &count, sizeof count);
    (void)ignored;
    WakeAll();
}

// The Xt input, registered once on the main thread with the widget's
// application context.
void RegisterWakeInput(Widget widget)
{
    if (wakefd.load() >= 0 || HasAsyncCall())
        return;
    // Non-blocking, so neither the session thread's write nor the main thread's read can stall. On
    // failure wakefd stays -1 and the next NPFace_SetWindow tries again.
    int fd = Sys_KeepFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (fd < 0)
        return;
    wakeinput = x.XtAppAddInput(x.XtWidgetToApplicationContext(widget), fd,
                                reinterpret_cast<XtPointer>(XtInputReadMask), InputWake, nullptr);
    // Published last: a session thread that sees the descriptor can count on an input already
    // reading it.
    wakefd.store(fd);
}

void UnregisterWakeInput()
{
    int fd = wakefd.exchange(-1);
    if (fd < 0)
        return;
    // The input goes before the descriptor is closed, so Xt never polls a closed or reused number.
    x.XtRemoveInput(wakeinput);
    wakeinput = 0;
    close(fd);
}

// ---- X resources ---------------------------------------------------------------

XFontStruct *LoadFont(Display *display, const char *const *patterns, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        int found = 0;
        // Listed first: opening a name the server lacks would be an X error.
        char **names = x.XListFonts(display, patterns[i], 1, &found);
        if (!names)
            continue;
        XFontStruct *font = found > 0 ? x.XLoadQueryFont(display, names[0]) : nullptr;
        // Freed only after the load, because names[0] points into this list.
        x.XFreeFontNames(names);
        if (font)
            return font;
    }
    return nullptr;
}

// A colour component scaled into a visual's mask.
unsigned long Component(unsigned value, unsigned long mask)
{
    // An empty mask has no lowest bit, and shifting by its full width would be undefined.
    if (!mask)
        return 0;
    int shift = std::countr_zero(mask);
    int bits = std::popcount(mask);
    // Example: 0xe6 for the mask 0xf800 has shift 11 and 5 bits, so 0xe6 >> 3 = 0x1c, and 0x1c <<
    // 11 = 0xe000.
    unsigned long scaled = bits >= 8 ? static_cast<unsigned long>(value) << (bits - 8)
                                     : static_cast<unsigned long>(value) >> (8 - bits);
    return (scaled << shift) & mask;
}

// The pixel for 0xRRGGBB: straight from the masks of a true-colour visual,
// else allocated in the window's colormap (then *allocated).
unsigned long Pixel(NpvyrInstance *face, int32_t rgb, bool *allocated)
{
    unsigned r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
    *allocated = false;
    Visual *v = face->visual;
    if (!v)
        return static_cast<unsigned long>(rgb);
    if (v->c_class == TrueColor || v->c_class == DirectColor)
        return Component(r, v->red_mask) | Component(g, v->green_mask) |
               Component(b, v->blue_mask);
    XColor color{};
    // X colour components have 16 bits; times 257 repeats the byte, so 0xff becomes 0xffff and
    // 0x20 becomes 0x2020.
    color.red = static_cast<unsigned short>(r * 257);
    color.green = static_cast<unsigned short>(g * 257);
    color.blue = static_cast<unsigned short>(b * 257);
    color.flags = DoRed | DoGreen | DoBlue;
    if (face->colormap && x.XAllocColor(face->display, face->colormap, &color)) {
        *allocated = true;
        return color.pixel;
    }
    // Without an allocated colour, brightness picks pixel 1 or 0. The default background sums to
    // 111 and gives 0, the default text to 690 and gives 1, so the two stay distinct.
    return r + g + b > 384 ? 1 : 0;
}

// Must run while face still holds the display and colormap the pixel was allocated from. Resetting
// rgb makes the next SetColor build the pixel again.
void FreeColor(NpvyrInstance *face, unsigned long *pixel, bool *allocated, int32_t *rgb)
{
    if (*allocated)
        x.XFreeColors(face->display, face->colormap, pixel, 1, 0);
    *allocated = false;
    *rgb = NO_COLOR;
}

void SetColor(NpvyrInstance *face, int32_t want, int32_t fallback, unsigned long *pixel,
              bool *allocated, int32_t *rgb)
{
    // The default is resolved before the comparison, so a page that names the default colour
    // outright causes no new allocation.
    int32_t color = want == PLUG_COLOR_DEFAULT ? fallback : want;
    if (color == *rgb)
        return;
    FreeColor(face, pixel, allocated, rgb);
    *pixel = Pixel(face, color, allocated);
    *rgb = color;
}

void FreeResources(NpvyrInstance *face)
{
    if (!face->display)
        return;
    if (face->gc)
        x.XFreeGC(face->display, face->gc);
    face->gc = nullptr;
    if (face->bigfont)
        x.XFreeFont(face->display, face->bigfont);
    // The two sizes may share one font record, which must be freed once only.
    if (face->font && face->font != face->bigfont)
        x.XFreeFont(face->display, face->font);
    face->bigfont = face->font = nullptr;
    // Lets the next MakeResources look the fonts up again, on what may be another display.
    face->fontslooked = false;
    FreeColor(face, &face->bg, &face->bgallocated, &face->bgrgb);
    FreeColor(face, &face->fg, &face->fgallocated, &face->fgrgb);
}

// Runs on each Paint and makes only what is absent or has changed, so whoever drops a resource
// need only reset its field.
void MakeResources(NpvyrInstance *face, const PlugView &view)
{
    if (!face->gc)
        face->gc = x.XCreateGC(face->display, face->window, 0, nullptr);
    if (!face->fontslooked) {
        // Set before the lookups, so that a server without a match is not asked again on every
        // redraw.
        face->fontslooked = true;
        face->bigfont = LoadFont(face->display, BIG_FONTS, std::size(BIG_FONTS));
        face->font = LoadFont(face->display, SMALL_FONTS, std::size(SMALL_FONTS));
    }
    SetColor(face, view.boxbgcolor, NPFACE_DEFAULT_BG, &face->bg, &face->bgallocated,
             &face->bgrgb);
    SetColor(face, view.boxfgcolor, NPFACE_DEFAULT_FG, &face->fg, &face->fgallocated,
             &face->fgrgb);
}

// ---- Drawing -----------------------------------------------------------------------

// UTF-8 to the font's characters; a byte that starts no character, and a
// character the font does not have, read as '?'. Returns the count.
int Characters(const XFontStruct *font, const char *text, XChar2b *out, int room)
{
    int n = 0;
    auto *p = reinterpret_cast<const unsigned char *>(text);
    while (*p && n < room) {
        unsigned code = *p++;
        // The lead byte tells how many continuation bytes follow. Example: 0xc3 0xa9 has one; 0xc3
        // & 0x1f = 3, then 3 << 6 | 0x29 = 0xe9.
        int more = code >= 0xf0 ? 3 : code >= 0xe0 ? 2 : code >= 0xc0 ? 1 : 0;
        if (code >= 0x80 && code < 0xc0)
            code = '?';
        else if (more)
            code &= 0x3fu >> more;
        for (; more > 0; more--) {
            // The terminating NUL is no continuation byte either, so a sequence cut short cannot
            // run past the text. The offending byte is not consumed and starts the next character.
            if ((*p & 0xc0) != 0x80) {
                code = '?';
                break;
            }
            code = code << 6 | (*p++ & 0x3f);
        }
        unsigned high = code >> 8, low = code & 0xff;
        // For a font with a single row both byte1 limits are 0, so any code above 0xff fails here.
        // Codes beyond 0xffff give a high part over 255 and fail as well.
        if (high < font->min_byte1 || high > font->max_byte1 || low < font->min_char_or_byte2 ||
            low > font->max_char_or_byte2)
            high = 0, low = '?';
        out[n].byte1 = static_cast<unsigned char>(high);
        out[n].byte2 = static_cast<unsigned char>(low);
        n++;
    }
    return n;
}

// One line centred at baseline, cut with "..." when wider than room.
void DrawLine(NpvyrInstance *face, XFontStruct *font, const char *text, int baseline, int room)
{
    if (!font || !text[0] || room <= 0)
        return;
    // Three places more than Characters may fill, so that the dots fit even after a full line.
    XChar2b chars[NPFACE_LINE_SIZE + 3] = {};
    int n = Characters(font, text, chars, NPFACE_LINE_SIZE);
    int width = x.XTextWidth16(font, chars, n);
    if (width > room) {
        XChar2b dots[3] = {{0, '.'}, {0, '.'}, {0, '.'}};
        int dotswidth = x.XTextWidth16(font, dots, 3);
        // Characters go from the end until the rest and the dots fit. n may reach 0, which leaves
        // the dots alone.
        while (n > 0 && x.XTextWidth16(font, chars, n) + dotswidth > room)
            n--;
        std::memcpy(chars + n, dots, sizeof dots);
        n += 3;
        width = x.XTextWidth16(font, chars, n);
    }
    // Both lines share one GC, so each sets its own font before drawing.
    x.XSetFont(face->display, face->gc, font->fid);
    x.XDrawString16(face->display, face->window, face->gc, (face->width - width) / 2, baseline,
                    chars, n);
}

void Paint(NpvyrInstance *face, const PlugView &view, const NpFaceText &text)
{
    MakeResources(face, view);
    Display *d = face->display;
    int w = face->width, h = face->height;
    x.XSetForeground(d, face->gc, face->bg);
    x.XFillRectangle(d, face->window, face->gc, 0, 0, static_cast<unsigned>(w),
                     static_cast<unsigned>(h));
    if (w < NPFACE_MIN_SIZE || h < NPFACE_MIN_SIZE)
        return;
    x.XSetForeground(d, face->gc, face->fg);
    NpFaceRect bar = NPFace_BarRect(w, h);
    if (text.bar >= 0) {
        // XDrawRectangle's outline covers one pixel more than the width and height it is given,
        // hence the - 1.
        x.XDrawRectangle(d, face->window, face->gc, bar.x, bar.y,
                         static_cast<unsigned>(bar.width - 1), static_cast<unsigned>(bar.height - 1));
        // Example: a window 300 wide has a bar of 200, so inner is 196 and a fill of 0.5 draws 98
        // pixels.
        int inner = bar.width - 2 * NPFACE_BAR_INSET;
        int filled = static_cast<int>(inner * text.bar);
        if (filled > 0)
            x.XFillRectangle(d, face->window, face->gc, bar.x + NPFACE_BAR_INSET,
                             bar.y + NPFACE_BAR_INSET, static_cast<unsigned>(filled),
                             static_cast<unsigned>(bar.height - 2 * NPFACE_BAR_INSET));
    }
    int room = w - 2 * NPFACE_TEXT_MARGIN;
    // The descent keeps the letters' tails clear of the gap above the bar; below the bar the
    // ascent does the same for the detail line's tops.
    if (face->bigfont)
        DrawLine(face, face->bigfont, text.headline, bar.y - TEXT_GAP - face->bigfont->descent,
                 room);
    if (face->font)
        DrawLine(face, face->font, text.detail,
                 bar.y + bar.height + TEXT_GAP + face->font->ascent, room);
}

void SetStatusBar(NpvyrInstance *face, const char *text)
{
    // The browser is called only when the text changes, not on every redraw.
    if (std::strcmp(face->statusbar, text) == 0)
        return;
    Q_strncpyz(face->statusbar, text, sizeof face->statusbar);
    if (NPVYR_BROWSER_HAS(status))
        browserfuncs->status(face->npp, face->statusbar);
}

void TimerDue(XtPointer data, XtIntervalId *) noexcept
{
    auto *face = static_cast<NpvyrInstance *>(data);
    // An Xt timeout fires once, so its id is spent. Left set, it would make NPFace_Redraw believe
    // a redraw is still due and draw no more.
    face->timer = 0;
    NPFace_DrawNow(face);
}

} // namespace

NpvyrInstance *NPFace_Create(NPP npp) noexcept
{
    auto *face = new (std::nothrow) NpvyrInstance{};
    if (!face)
        return nullptr;
    face->wakelock = Sys_CreateMutex();
    if (!face->wakelock) {
        delete face;
        return nullptr;
    }
    face->npp = npp;
    // The zeroed record would read as black already made, and SetColor would then keep a pixel
    // nobody had computed.
    face->bgrgb = face->fgrgb = NO_COLOR;
    face->next = faces;
    faces = face;
    return face;
}

void NPFace_SetWindow(NpvyrInstance *face, Display *display, Window window, Widget widget,
                      Visual *visual, Colormap colormap, int width, int height) noexcept
{
    if (face->display != display || face->visual != visual || face->colormap != colormap) {
        // Frees against the old display and colormap, so it has to come before the new ones are
        // stored.
        FreeResources(face);
        face->display = display;
        face->visual = visual;
        face->colormap = colormap;
    } else if (face->window != window && face->gc) {
        // Fonts and pixels belong to the display and colormap and stay valid; only the GC was made
        // for the old window.
        x.XFreeGC(display, face->gc);
        face->gc = nullptr;
    }
    face->window = window;
    face->widget = widget;
    face->width = width;
    face->height = height;
    RegisterWakeInput(widget);
    NPFace_Redraw(face);
}

void NPFace_WidgetGone(NpvyrInstance *face, Widget widget) noexcept
{
    // A late notice about a widget that has since been replaced must not take the new window away.
    if (face->widget != widget)
        return;
    if (face->timer)
        x.XtRemoveTimeOut(face->timer);
    face->timer = 0;
    face->widget = nullptr;
    // The display stays set, so that FreeResources can still release the GC, fonts and colours.
    face->window = 0;
}

void NPFace_Redraw(NpvyrInstance *face) noexcept
{
    // A pending timer reads the state when it fires, so further requests until then merge into
    // that one redraw.
    if (!face->window || !face->widget || face->timer)
        return;
    // Example: last drawn at 1000 and now 1030 gives a wait of 70 ms.
    int64_t wait = face->lastdraw + NPFACE_MIN_REDRAW_MS - Sys_NowMs();
    if (face->lastdraw == 0 || wait <= 0) {
        NPFace_DrawNow(face);
        return;
    }
    face->timer = x.XtAppAddTimeOut(x.XtWidgetToApplicationContext(face->widget),
                                    static_cast<unsigned long>(wait), TimerDue, face);
}

void NPFace_DrawNow(NpvyrInstance *face) noexcept
{
    if (!face->window || !face->ctx)
        return;
    PlugView view;
    NpFaceText text;
    // The view is read and painted under one hold of the lock, so the answer about who owns the
    // window cannot go stale in between.
    Plug_LockPlugin(face->ctx, 1);
    Plug_ReadView(face->ctx, &view);
    NPFace_Compose(view, &text);
    if (!text.hidden) {
        Paint(face, view, text);
        // Drawn before the lock goes: the engine gets the window under it.
        x.XSync(face->display, False);
    }
    Plug_LockPlugin(face->ctx, 0);
    // Also set when nothing was painted, so an element whose engine owns the window keeps the same
    // pace.
    face->lastdraw = Sys_NowMs();
    // The browser is called after the lock is released; text is a local copy and needs no lock.
    SetStatusBar(face, text.hidden ? "" : text.statusbar);
}

void NPFace_Wake(void *hostdata) noexcept
{
    auto *face = static_cast<NpvyrInstance *>(hostdata);
    if (!face || face->wakequeued.exchange(1))
        return; // a wake is on its way already
    // Held through the browser call, so NPFace_BeginDestroy waits for a wake in progress and npp
    // is not used after it returns.
    ScopedMutex lock(face->wakelock);
    if (face->destroying)
        return;
    if (HasAsyncCall()) {
        browserfuncs->pluginthreadasynccall(face->npp, AsyncWake, nullptr);
        return;
    }
    int fd = wakefd.load();
    if (fd < 0) {
        // Nothing to wake yet: the window's arrival draws the face anyway.
        face->wakequeued.store(0);
        return;
    }
    const uint64_t one = 1;
    ssize_t ignored = write(fd, &one, sizeof one);
    (void)ignored;
}

void NPFace_BeginDestroy(NpvyrInstance *face) noexcept
{
    {
        ScopedMutex lock(face->wakelock);
        face->destroying = true;
    }
    // The timeout carries the face as its data and would otherwise fire on a freed record.
    if (face->timer)
        x.XtRemoveTimeOut(face->timer);
    face->timer = 0;
    if (face->statusbar[0])
        SetStatusBar(face, "");
    FreeResources(face);
    face->window = 0;
    face->widget = nullptr;
}

void NPFace_Free(NpvyrInstance *face) noexcept
{
    if (!face)
        return;
    // Unlinked first, so that an empty list shows this was the last instance and the shared wake
    // input can go.
    Sys_ListUnlink(&faces, face, &NpvyrInstance::next);
    if (!faces)
        UnregisterWakeInput();
    // Relies on NPFace_BeginDestroy and the context's release having come first: no session thread
    // may still be inside NPFace_Wake.
    Sys_DestroyMutex(face->wakelock);
    delete face;
}
