// icon-pack: writes a bitmap picture in the format a front end loads (ICO
// with an alpha channel, or a 24-bit BMP flattened over a background colour)
// from a PNG that the build has rendered from the vector art.
//
//   icon-pack ico IN.png OUT.ico
//   icon-pack bmp IN.png OUT.bmp [RRGGBB]
//
// Exit status 0 on success, 1 with a message on standard error otherwise.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace {

bool parse_rgb(const char *s, guint32 *rgb)
{
    if (std::strlen(s) != 6)
        return false;
    char *end = nullptr;
    unsigned long v = std::strtoul(s, &end, 16);
    if (*end)
        return false;
    *rgb = static_cast<guint32>(v);
    return true;
}

int usage()
{
    std::fprintf(stderr, "usage: icon-pack ico IN.png OUT.ico | icon-pack bmp IN.png OUT.bmp [RRGGBB]\n");
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4 || argc > 5)
        return usage();
    const bool ico = std::strcmp(argv[1], "ico") == 0;
    const bool bmp = std::strcmp(argv[1], "bmp") == 0;
    if (!ico && !bmp)
        return usage();
    if (ico && argc != 4)
        return usage();
    guint32 background = 0xF6F5F4;
    if (argc == 5 && !parse_rgb(argv[4], &background)) {
        std::fprintf(stderr, "icon-pack: bad colour '%s'\n", argv[4]);
        return 1;
    }

    GError *err = nullptr;
    GdkPixbuf *in = gdk_pixbuf_new_from_file(argv[2], &err);
    if (!in) {
        std::fprintf(stderr, "icon-pack: %s: %s\n", argv[2], err->message);
        g_error_free(err);
        return 1;
    }
    const int w = gdk_pixbuf_get_width(in), h = gdk_pixbuf_get_height(in);
    gboolean ok;
    if (ico) {
        if (w > 256 || h > 256) {
            std::fprintf(stderr, "icon-pack: %s is larger than 256 pixels\n", argv[2]);
            g_object_unref(in);
            return 1;
        }
        GdkPixbuf *rgba = gdk_pixbuf_get_has_alpha(in) ? GDK_PIXBUF(g_object_ref(in))
                                                       : gdk_pixbuf_add_alpha(in, FALSE, 0, 0, 0);
        ok = gdk_pixbuf_save(rgba, argv[3], "ico", &err, "depth", "32", nullptr);
        g_object_unref(rgba);
    } else {
        // BMP has no alpha channel: compose over the background, one
        // square check of the background colour on both "checks".
        GdkPixbuf *flat = gdk_pixbuf_composite_color_simple(in, w, h, GDK_INTERP_NEAREST, 255, w > h ? w : h,
                                                            background, background);
        GdkPixbuf *rgb = flat ? gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h) : nullptr;
        if (rgb) {
            // Drop the alpha channel of the flattened copy.
            const guchar *src = gdk_pixbuf_read_pixels(flat);
            guchar *dst = gdk_pixbuf_get_pixels(rgb);
            const int ss = gdk_pixbuf_get_rowstride(flat), ds = gdk_pixbuf_get_rowstride(rgb);
            const int sc = gdk_pixbuf_get_n_channels(flat);
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++)
                    std::memcpy(dst + y * ds + x * 3, src + y * ss + x * sc, 3);
            ok = gdk_pixbuf_save(rgb, argv[3], "bmp", &err, nullptr);
            g_object_unref(rgb);
        } else {
            ok = FALSE;
        }
        if (flat)
            g_object_unref(flat);
        if (!flat || !rgb) {
            std::fprintf(stderr, "icon-pack: out of memory\n");
            g_object_unref(in);
            return 1;
        }
    }
    g_object_unref(in);
    if (!ok) {
        std::fprintf(stderr, "icon-pack: %s: %s\n", argv[3], err ? err->message : "cannot write");
        if (err)
            g_error_free(err);
        return 1;
    }
    return 0;
}
