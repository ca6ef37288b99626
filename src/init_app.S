/*
 * __init_app: the start-up step the program's start-up code calls before
 * main, with argc, argv and envp in the three words at the top of the
 * stack.  It lets the runtime's own __init_app run first, then hands the
 * stack top to __main_hook, which builds a copy of the three words with
 * the main thread's registration records above them and comes back
 * through __main_hook_return with the stack pointer at that copy.  The
 * start-up code then calls main with the copy's words, and every frame of
 * main lies below the records, which stay until the process ends.
 */
	.bss
	.balign	8
	/* the return address into the start-up code, between the two halves */
__morva0_init_return:
	.zero	8

	.text
	.globl	__init_app
	.hidden	__init_app
	.type	__init_app, @function
__init_app:
	.cfi_startproc
	/* the start-up code's return address goes to the word, so the runtime
	 * sees the stack exactly as the start-up code built it */
	popq	__morva0_init_return(%rip)
	.cfi_adjust_cfa_offset -8
	.cfi_undefined rip
	/* 16-byte aligned here, as at the start-up code's call */
	call	_std_init_app@PLT
	movq	%rsp, %rdi
	call	__main_hook
	/* __main_hook does not return */
	hlt
	.cfi_endproc
	.size	__init_app, .-__init_app

	/* __main_hook_return(newstack): newstack is 16-byte aligned, as the
	 * stack pointer is after a return */
	.globl	__main_hook_return
	.hidden	__main_hook_return
	.type	__main_hook_return, @function
__main_hook_return:
	.cfi_startproc
	movq	%rdi, %rsp
	jmp	*__morva0_init_return(%rip)
	.cfi_endproc
	.size	__main_hook_return, .-__main_hook_return

	.section .note.GNU-stack, "", @progbits
