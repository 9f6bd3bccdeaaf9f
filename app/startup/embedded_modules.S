/* The window toolkit's modules inside kvorb's own file (window_backend.cpp loads them): read-only
   data that no page of a process reads until it loads the module. */
    .section .rodata.orb_modules,"a",@progbits
    .balign 64
    .globl orb_gtk_module_image
    .hidden orb_gtk_module_image
orb_gtk_module_image:
    .incbin ORB_GTK_MODULE
    .globl orb_gtk_module_image_end
    .hidden orb_gtk_module_image_end
orb_gtk_module_image_end:
    .balign 64
    .globl orb_web_module_image
    .hidden orb_web_module_image
orb_web_module_image:
    .incbin ORB_WEB_MODULE
    .globl orb_web_module_image_end
    .hidden orb_web_module_image_end
orb_web_module_image_end:
    .section .note.GNU-stack,"",@progbits
