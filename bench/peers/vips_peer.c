/* libvips peer: the composite as one libvips pipeline in one process, through the C API.
 *
 *     vips_peer OUTPUT and|xor|cover BACKGROUND FOREGROUND X Y [FOREGROUND X Y]...
 *
 * Each foreground is placed with its top-left corner at (X, Y), in order (several make a chain of
 * stamps). Only the overlap is read from a foreground, combined with the background's region of the
 * same size by vips_boolean (and / eor), and inserted back with vips_insert; cover inserts the
 * overlap as it is. Every file is opened for sequential access, so the pipeline runs top to bottom
 * in bands on libvips' own threads and no picture is held whole. OUTPUT ending in .png is written
 * with vips_pngsave's defaults (as `vips copy x.png` does), anything else as a 24-bit BMP.
 *
 * libvips has no BMP writer of its own: `vips` writes BMP through magicksave, which copies the whole
 * picture into ImageMagick's 16-bit pixels first (over 1 GB at 8192 x 6144). A careful user streams
 * it instead: a 54-byte header for a top-down BMP (negative height, which every reader takes), then
 * the pixels as BGR straight from the pipeline with vips_rawsave_fd. Rows that BMP would pad
 * (width * 3 not a multiple of 4) are refused. VIPS_PEER_BMP=magick writes through magicksave's
 * bmp3 as `vips` does.
 *
 * Build: cc -O2 vips_peer.c -o vips_peer $(pkg-config --cflags --libs vips)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <unistd.h>

#include <vips/vips.h>

static int fail(const char *what)
{
    fprintf(stderr, "vips_peer: %s: %s\n", what, vips_error_buffer());
    return 1;
}

/* As the oracle reads pictures: three bands, any alpha dropped, grey repeated. The benchmark's
 * inputs are all 8-bit; other depths are refused rather than narrowed by another rule. */
static VipsImage *as_rgb(VipsObject *scope, VipsImage *in)
{
    if (in->BandFmt != VIPS_FORMAT_UCHAR) {
        vips_error("vips_peer", "only 8-bit pictures");
        return NULL;
    }
    if (in->Bands == 3)
        return in;
    VipsImage *out;
    if (in->Bands > 3) {
        if (vips_extract_band(in, &out, 0, "n", 3, NULL))
            return NULL;
    } else {
        VipsImage *grey;
        if (vips_extract_band(in, &grey, 0, NULL))
            return NULL;
        vips_object_local(scope, grey);
        VipsImage *bands[3] = {grey, grey, grey};
        if (vips_bandjoin(bands, &out, 3, NULL))
            return NULL;
    }
    vips_object_local(scope, out);
    return out;
}

static VipsImage *open_rgb(VipsObject *scope, const char *name)
{
    VipsImage *in = vips_image_new_from_file(name, "access", VIPS_ACCESS_SEQUENTIAL, NULL);
    if (!in)
        return NULL;
    vips_object_local(scope, in);
    return as_rgb(scope, in);
}

static void put_le(unsigned char *at, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; i++)
        at[i] = (unsigned char)(value >> (8 * i));
}

static int save_bmp_streamed(VipsObject *scope, VipsImage *rgb, const char *name)
{
    uint64_t row = (uint64_t)rgb->Xsize * 3;
    uint64_t size = 54 + row * (uint64_t)rgb->Ysize;
    if (row % 4 != 0 || size > UINT32_MAX) {
        vips_error("vips_peer", "a streamed BMP needs rows of a multiple of 4 bytes and under 4 GiB");
        return -1;
    }
    VipsImage *b, *g, *r, *bgr;
    if (vips_extract_band(rgb, &b, 2, NULL) || vips_extract_band(rgb, &g, 1, NULL)
        || vips_extract_band(rgb, &r, 0, NULL))
        return -1;
    vips_object_local(scope, b);
    vips_object_local(scope, g);
    vips_object_local(scope, r);
    VipsImage *bands[3] = {b, g, r};
    if (vips_bandjoin(bands, &bgr, 3, NULL))
        return -1;
    vips_object_local(scope, bgr);

    unsigned char head[54] = {'B', 'M'};
    put_le(head + 2, (uint32_t)size, 4);
    put_le(head + 10, 54, 4);
    put_le(head + 14, 40, 4);
    put_le(head + 18, (uint32_t)rgb->Xsize, 4);
    put_le(head + 22, (uint32_t)-rgb->Ysize, 4); /* top-down */
    put_le(head + 26, 1, 2);
    put_le(head + 28, 24, 2);
    put_le(head + 34, (uint32_t)(row * (uint64_t)rgb->Ysize), 4);
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
        vips_error_system(errno, "vips_peer", "cannot open %s", name);
        return -1;
    }
    if (write(fd, head, sizeof head) != (ssize_t)sizeof head || vips_rawsave_fd(bgr, fd, NULL)) {
        close(fd);
        return -1;
    }
    return close(fd);
}

int main(int argc, char **argv)
{
    if (VIPS_INIT(argv[0]))
        vips_error_exit(NULL);
    if (argc < 7 || (argc - 4) % 3 != 0) {
        fprintf(stderr, "usage: %s OUTPUT and|xor|cover BACKGROUND FOREGROUND X Y [FOREGROUND X Y]...\n", argv[0]);
        return 2;
    }
    const char *out_name = argv[1];
    const char *mode = argv[2];
    int cover = strcmp(mode, "cover") == 0;
    VipsOperationBoolean op = strcmp(mode, "and") == 0 ? VIPS_OPERATION_BOOLEAN_AND : VIPS_OPERATION_BOOLEAN_EOR;
    if (!cover && strcmp(mode, "and") != 0 && strcmp(mode, "xor") != 0) {
        fprintf(stderr, "vips_peer: unknown mode %s\n", mode);
        return 2;
    }

    VipsObject *scope = VIPS_OBJECT(vips_image_new());
    VipsImage *canvas = open_rgb(scope, argv[3]);
    if (!canvas)
        return fail(argv[3]);
    for (int i = 4; i + 2 < argc; i += 3) {
        const char *fg_name = argv[i];
        int x = atoi(argv[i + 1]);
        int y = atoi(argv[i + 2]);
        VipsImage *fg = open_rgb(scope, fg_name);
        if (!fg)
            return fail(fg_name);
        int x0 = x > 0 ? x : 0, y0 = y > 0 ? y : 0;
        int x1 = x + fg->Xsize < canvas->Xsize ? x + fg->Xsize : canvas->Xsize;
        int y1 = y + fg->Ysize < canvas->Ysize ? y + fg->Ysize : canvas->Ysize;
        if (x0 >= x1 || y0 >= y1)
            continue;
        VipsImage *part;
        if (vips_crop(fg, &part, x0 - x, y0 - y, x1 - x0, y1 - y0, NULL))
            return fail("crop");
        vips_object_local(scope, part);
        if (!cover) {
            VipsImage *region, *combined;
            if (vips_crop(canvas, &region, x0, y0, x1 - x0, y1 - y0, NULL))
                return fail("crop");
            vips_object_local(scope, region);
            if (vips_boolean(region, part, &combined, op, NULL))
                return fail("boolean");
            vips_object_local(scope, combined);
            part = combined;
        }
        VipsImage *next;
        if (vips_insert(canvas, part, &next, x0, y0, NULL))
            return fail("insert");
        vips_object_local(scope, next);
        canvas = next;
    }

    size_t len = strlen(out_name);
    int png = len >= 4 && strcasecmp(out_name + len - 4, ".png") == 0;
    const char *bmp_by = getenv("VIPS_PEER_BMP");
    int saved = png                           ? vips_pngsave(canvas, out_name, NULL)
        : bmp_by && !strcmp(bmp_by, "magick") ? vips_magicksave(canvas, out_name, "format", "bmp3", NULL)
                                              : save_bmp_streamed(scope, canvas, out_name);
    if (saved)
        return fail(out_name);
    g_object_unref(scope);
    vips_shutdown();
    return 0;
}
