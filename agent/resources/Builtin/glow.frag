#version 120
#extension GL_ARB_texture_rectangle : enable
// Glow: the blurred bright parts laid over the picture in a screen blend, so the glow lightens and never clips hard.
uniform sampler2DRect inputImage;
uniform sampler2DRect glow;    // the blurred bright parts, an eighth of the size
uniform float inputAmount;     // 0 to 1.5: how strong the glow is

void main() {
    vec4 p = texture2DRect(inputImage, gl_TexCoord[0].st);
#ifdef NO_GLOW
    gl_FragColor = p;
#else
    vec3 g = clamp(texture2DRect(glow, gl_TexCoord[1].st).rgb * inputAmount, 0.0, 1.0);
    // Screen with premultiplied colour: 1 - (1 - c)(1 - g) where the picture is opaque.
    gl_FragColor = vec4(p.rgb + g * (p.a - p.rgb), p.a);
#endif
}
