#version 120
#extension GL_ARB_texture_rectangle : enable
// Threshold: every pixel black or white, split at a level of brightness.
uniform sampler2DRect inputImage;
uniform float inputLevel;  // 0 to 1: the brightness below which a pixel goes black

void main() {
    vec4 p = texture2DRect(inputImage, gl_TexCoord[0].st);
    vec3 c = p.rgb / max(p.a, 1.0 / 255.0);
    // A step a hundredth wide, so outlines are not jagged.
    float l = smoothstep(inputLevel - 0.005, inputLevel + 0.005, dot(c, vec3(0.2126, 0.7152, 0.0722)));
    gl_FragColor = vec4(vec3(l * p.a), p.a);
}
