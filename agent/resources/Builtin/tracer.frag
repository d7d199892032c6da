// Tracer: the new picture laid over the trail of the last frames. What
// stands still looks as it is; what moves leaves copies that fade by
// "trail" in every frame.
#version 120
#extension GL_ARB_texture_rectangle : enable

uniform sampler2DRect inputImage;
uniform sampler2DRect inputFeedback;  // the last frame's result; none at first
uniform float trail;                  // 0: no trail, towards 1: a long one

void main() {
    vec4 now = texture2DRect(inputImage, gl_TexCoord[0].st);
    vec4 last = texture2DRect(inputFeedback, gl_TexCoord[1].st);
    // Without a last frame (alpha 0) the picture alone.
    gl_FragColor = mix(now, last, trail * last.a);
}
