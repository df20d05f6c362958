/* A minimal host: loads the plug-in library, sets a game and a server, starts
 * the engine and prints its first status text, then releases the context.
 *   cc example_host.c $(pkg-config --cflags vyrmark) -ldl -o example_host
 *   ./example_host /usr/lib/mozilla/plugins/libnpvyr.so */
#include <vyrmark.h>

#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static atomic_int changes; /* the hook runs on the library's session thread */

static void status_changed(void *hostdata)
{
    (void)hostdata;
    atomic_fetch_add(&changes, 1);
}

int main(int argc, char **argv)
{
    void *lib = dlopen(argc > 1 ? argv[1] : "libnpvyr.so", RTLD_NOW);
    PlugGetFuncsFunction getfuncs = lib ? (PlugGetFuncsFunction)dlsym(lib, "Plug_GetFuncs") : NULL;
    const PlugHostFuncs *f = getfuncs ? getfuncs(PLUG_FUNCS_VERSION) : NULL;
    if (!f) {
        fprintf(stderr, "no plug-in library: %s\n", dlerror());
        return 1;
    }
    PlugHostHooks hooks = {NULL, status_changed};
    int mydata = 0;
    PlugContext *ctx = f->CreateContext(&mydata, &hooks);
    if (!ctx)
        return 1;

    float version = 0;
    f->GetFloat(ctx, f->FindProp(ctx, "plugver"), &version);
    printf("plug-in version %.0f\n", version);
    f->SetString(ctx, f->FindProp(ctx, "game"), "q2");
    f->SetString(ctx, f->FindProp(ctx, "server"), "127.0.0.1:27910");
    f->ChangeWindow(ctx, NULL, 0, 0, 640, 480); /* no window: the engine opens its own */
    f->StartContext(ctx);

    /* Wait up to ten seconds for a status text, reading under the lock. */
    char status[PLUG_STATUS_SIZE] = "";
    int32_t running = 1;
    unsigned running_index = (unsigned)f->FindProp(ctx, "running");
    for (int i = 0; i < 1000 && running && !status[0]; i++) {
        usleep(10000);
        if (!atomic_load(&changes))
            continue;
        f->LockPlugin(ctx, 1);
        strcpy(status, Plug_StatusText(ctx));
        f->GetInteger(ctx, running_index, &running);
        f->LockPlugin(ctx, 0);
    }
    printf("status: %s\n", status);

    f->DestroyContext(ctx); /* stops the engine and waits for it */
    return status[0] ? 0 : 1;
}
