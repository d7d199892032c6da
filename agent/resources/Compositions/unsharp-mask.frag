#version 120
#extension GL_ARB_texture_rectangle : enable
// Unsharp mask: the picture sharpened by adding back its difference from a blurred copy.
uniform sampler2DRect inputImage;
uniform sampler2DRect blurred;  // unsharp-mask-blur.frag's, half the size
uniform float intensity;        // how much of the difference is added

void main() {
    vec4 c = texture2DRect(inputImage, gl_TexCoord[0].st);
    vec4 soft = texture2DRect(blurred, gl_TexCoord[1].st);
    // (Premultiplied: a colour stays within its pixel's opacity.)
    gl_FragColor = vec4(clamp(c.rgb + intensity * (c.rgb - soft.rgb), 0.0, c.a), c.a);
}
